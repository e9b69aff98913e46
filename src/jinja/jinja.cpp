/*
 * Executes a parsed template by walking its tree and returns the rendered text. render_template
 * calls reset_built, parses the source, converts the variables once, and has a Renderer run the
 * statement list (exec) and evaluate expressions (eval) into one output string. Names resolve
 * through a stack of scope frames, then the template variables, then globals; loops, with blocks,
 * captured blocks and macro calls each push a frame. Helpers signal errors by throwing
 * RuntimeFault, which run turns into an Error tagged with m_line, the line of the latest statement
 * or expression reached. Loop iterations, macro depth and output size are bounded, and render maps
 * memory and range failures to Limit errors.
 */
#include "jinja/jinja.h"

#include <fmt/format.h>

#include <optional>

#include "jinja/ast.h"
#include "jinja/builtins.h"

namespace vorl::jinja {

Error::Error(Kind kind, std::string message, std::size_t line)
    : vorl::Error(line == 0 ? message : fmt::format("{} (template line {})", message, line)),
      m_kind(kind),
      m_message(std::move(message)),
      m_line(line) {}

namespace detail {

namespace {

// More loop iterations than any site-variable template runs; a template
// beyond it is looping out of control.
constexpr std::size_t MAX_ITERATIONS = 1'000'000;
// Deeper macro recursion than templates need; it keeps rendering far from the
// end of the stack.
constexpr int MAX_CALLS = 100;

struct Fault {
    RuntimeFault fault;
    std::size_t line;
};

// Holds all state of one render: the converted variables, the scope frames, the iteration and
// macro-depth counters, and the current line for error messages. Macro objects it creates point
// back to it.
class Renderer {
public:
    // Variables must be an object or null, null meaning none; each value is converted once here.
    // The first frame is pushed so store and enter always have an innermost frame to write to.
    explicit Renderer(const Value& variables) {
        if (variables.is_object()) {
            m_vars.reserve(variables.size());
            for (const auto& [k, v] : variables.items()) {
                m_vars.emplace_back(k, from_value(v));
            }
        } else if (!variables.is_null()) {
            throw Error(Error::Kind::Type, "template variables must be a mapping", 0);
        }
        m_frames.emplace_back();
    }

    // Any RuntimeFault from the body becomes an Error carrying the line of the last statement or
    // expression that set m_line.
    void run(const Template& tmpl, std::string& out) {
        try {
            enter(tmpl.missing);
            exec(tmpl.body, out);
        } catch (const RuntimeFault& fault) {
            throw Error(fault.kind, fault.message, m_line);
        }
    }

private:
    using Frame = std::vector<std::pair<std::string, Obj>>;

    // ---------------------------------------------------------- names

    Obj lookup(const std::string& name) {
        // Searches frames from innermost out, and within a frame from the newest entry back, then
        // the template variables, then globals, so template scopes shadow variables, which shadow
        // globals. A name found nowhere gives an undefined object carrying its message instead of
        // failing at once.
        for (auto frame = m_frames.rbegin(); frame != m_frames.rend(); ++frame) {
            for (auto it = frame->rbegin(); it != frame->rend(); ++it) {
                if (it->first == name) {
                    return it->second;
                }
            }
        }
        for (const auto& [k, v] : m_vars) {
            if (k == name) {
                return v;
            }
        }
        Obj global = find_global(name);
        if (!global.is_undefined()) {
            return global;
        }
        return Obj::undefined(fmt::format("{} is undefined", repr_str(name)));
    }

    // Writes only to the innermost frame, replacing an existing entry or appending one, so an
    // assignment in an inner scope never changes an outer frame's binding.
    void store(const std::string& name, Obj value) {
        Frame& frame = m_frames.back();
        for (auto& [k, v] : frame) {
            if (k == name) {
                v = std::move(value);
                return;
            }
        }
        frame.emplace_back(name, std::move(value));
    }

    void assign(const Target& target, const Obj& value) {
        // An attribute target writes into a namespace object; note_changed is called on its dict
        // before the write.
        if (!target.attr.empty()) {
            Obj ns = lookup(target.name);
            if (ns.type != Type::Namespace) {
                fail(Error::Kind::Runtime, "cannot assign attribute on non-namespace object");
            }
            note_changed(ns.dict);
            ns.dict->set(Obj::str(target.attr), value);
            return;
        }
        if (!target.is_tuple) {
            store(target.name, value);
            return;
        }
        // A tuple target needs exactly as many values as names: "a, b" from [1, 2, 3] fails with
        // too many values (expected 2). Nested targets unpack recursively.
        Seq items = iterate(value);
        std::size_t want = target.unpack.size();
        if (items.size() > want) {
            fail(Error::Kind::Value, fmt::format("too many values to unpack (expected {})", want));
        }
        if (items.size() < want) {
            fail(Error::Kind::Value,
                 fmt::format("not enough values to unpack (expected {}, got {})", want,
                             items.size()));
        }
        for (std::size_t k = 0; k < want; ++k) {
            assign(target.unpack[k], items[k]);
        }
    }

    // Fills the innermost scope with the names it assigns before reading.
    void enter(const std::vector<std::string>& missing) {
        // Because lookup stops at the first frame holding a name, each undefined placeholder hides
        // an outer binding of the same name until this scope assigns it.
        for (const std::string& name : missing) {
            m_frames.back().emplace_back(
                name, Obj::undefined(fmt::format("{} is undefined", repr_str(name))));
        }
    }

    // ---------------------------------------------------------- statements

    void emit(std::string& out, const Obj& value) {
        append_str(out, value);
        check_size(out.size());
    }

    void exec(const Body& body, std::string& out) {
        for (const Stmt& s : body) {
            // m_line is set before the statement runs, so a fault inside reports this line unless
            // an expression sets a more precise one.
            m_line = s.line;
            switch (s.kind) {
                case StmtKind::Text:
                    out += s.text;
                    check_size(out.size());
                    break;
                case StmtKind::Print:
                    emit(out, eval(*s.expr));
                    break;
                case StmtKind::If: {
                    bool done = false;
                    // Only the first truthy branch runs; the else body runs when none did.
                    for (const auto& [cond, branch] : s.branches) {
                        if (truthy(eval(*cond))) {
                            exec(branch, out);
                            done = true;
                            break;
                        }
                    }
                    if (!done) {
                        exec(s.else_body, out);
                    }
                    break;
                }
                case StmtKind::For:
                    exec_for(s, out);
                    break;
                case StmtKind::Set:
                    assign(s.target, eval(*s.expr));
                    break;
                case StmtKind::SetBlock: {
                    // The block's text is rendered in its own frame, then optionally passed
                    // through the filter chain; m_line is restored afterwards because executing
                    // the body moved it.
                    std::string text = capture(s.body, s.missing);
                    Obj value = Obj::str(std::move(text));
                    if (s.expr) {
                        value = apply_filters(*s.expr, value);
                    }
                    m_line = s.line;
                    assign(s.target, value);
                    break;
                }
                case StmtKind::With: {
                    Frame frame;
                    // The new frame stays empty while the values are computed, so every expression
                    // reads the outer bindings and "with x = x + 1" sees the outer x.
                    m_frames.emplace_back();
                    for (const auto& [target, expr] : s.assigns) {
                        // Every value is computed before any name is bound.
                        (void)target;
                        frame.emplace_back("", eval(*expr));
                    }
                    // Placeholders are added only after evaluation so they do not hide outer names
                    // the expressions read.
                    enter(s.missing);
                    for (std::size_t k = 0; k < s.assigns.size(); ++k) {
                        assign(s.assigns[k].first, frame[k].second);
                    }
                    exec(s.body, out);
                    m_frames.pop_back();
                    break;
                }
                case StmtKind::Macro:
                    assign(s.target, make_macro(s));
                    break;
                case StmtKind::FilterBlock: {
                    Obj value = Obj::str(capture(s.body, s.missing));
                    m_line = s.line;
                    emit(out, apply_filters(*s.expr, value));
                    break;
                }
            }
        }
    }

    // A macro runs in a scope of its own on top of the scopes of its caller.
    Obj make_macro(const Stmt& s) {
        // The callable captures this Renderer and the statement node by reference, so both must
        // outlive every call to it.
        Obj o;
        o.type = Type::Method;
        o.fn = std::make_shared<Callable>();
        o.fn->name = s.target.name;
        o.fn->macro = true;
        o.fn->call = [this, &s](const Obj&, Args& args) { return call_macro(s, args); };
        return o;
    }

    Obj call_macro(const Stmt& s, Args& args) {
        const std::string& name = s.target.name;
        std::size_t n = s.assigns.size();
        // Too many positional arguments fail unless the macro takes varargs.
        if (args.pos.size() > n && !s.varargs) {
            fail(Error::Kind::Type,
                 fmt::format("macro {} takes not more than {} argument(s)", repr_str(name), n));
        }
        // The depth counter is undone before failing so it stays balanced.
        if (++m_calls > MAX_CALLS) {
            --m_calls;
            fail(Error::Kind::Limit,
                 fmt::format("macros call each other deeper than {} levels", MAX_CALLS));
        }
        // Leave restores the frame count, the line and the depth on every exit from the call,
        // including a fault thrown from the body.
        struct Leave {
            Renderer& r;
            std::size_t frames;
            std::size_t line;
            ~Leave() {
                r.m_frames.resize(frames);
                r.m_line = line;
                --r.m_calls;
            }
        } leave{*this, m_frames.size(), m_line};
        std::vector<std::optional<Obj>> given(n);
        for (std::size_t k = 0; k < n && k < args.pos.size(); ++k) {
            given[k] = args.pos[k];
        }
        Obj extra_kw = Obj::new_dict();
        // Keyword arguments match parameters by name; one that repeats a positional argument
        // fails, and an unknown one goes into kwargs only when the macro takes kwargs.
        for (auto& [key, value] : args.kw) {
            std::size_t k = 0;
            while (k < n && s.assigns[k].first.name != key) {
                ++k;
            }
            if (k < n) {
                if (given[k]) {
                    fail(Error::Kind::Type,
                         fmt::format("macro {} got multiple values for argument {}", repr_str(name),
                                     repr_str(key)));
                }
                given[k] = value;
            } else if (s.kwargs) {
                extra_kw.dict->set(Obj::str(key), value);
            } else {
                fail(Error::Kind::Type, fmt::format("macro {} takes no keyword argument {}",
                                                    repr_str(name), repr_str(key)));
            }
        }
        m_frames.emplace_back();
        enter(s.missing);
        // Parameters are stored in order in the macro's frame, so a default can read earlier
        // parameters: with (a, b=a*2) and a call passing 3, b is 6. A parameter with neither
        // argument nor default is undefined, failing only when used.
        for (std::size_t k = 0; k < n; ++k) {
            const auto& [param, fallback] = s.assigns[k];
            Obj value;
            if (given[k]) {
                value = *given[k];
            } else if (fallback) {
                value = eval(*fallback);
            } else {
                value = Obj::undefined(
                    fmt::format("parameter {} was not provided", repr_str(param.name)));
            }
            store(param.name, value);
        }
        // Extra positional arguments become the tuple varargs.
        if (s.varargs) {
            Seq rest;
            for (std::size_t k = n; k < args.pos.size(); ++k) {
                rest.push_back(args.pos[k]);
            }
            store("varargs", Obj::tuple(std::move(rest)));
        }
        if (s.kwargs) {
            store("kwargs", extra_kw);
        }
        std::string text;
        // The body renders into a string of its own, which the call returns as a str.
        exec(s.body, text);
        return Obj::str(std::move(text));
    }

    // Renders body into a fresh string in a scope of its own and drops that scope afterwards, so
    // names set inside do not leak out.
    std::string capture(const Body& body, const std::vector<std::string>& missing) {
        std::string text;
        m_frames.emplace_back();
        enter(missing);
        exec(body, text);
        m_frames.pop_back();
        return text;
    }

    // A filter chain parsed with no subject: the innermost filter gets `value`.
    Obj apply_filters(const Expr& chain, const Obj& value) {
        // Recurses into args[0] first, so in a chain a|b the filter a runs before b; a null
        // args[0] marks the innermost filter, which receives value.
        Obj subject = chain.args[0] ? apply_filters(*chain.args[0], value) : value;
        Args args = eval_args(chain);
        m_line = chain.line;
        return call_filter(chain.name, subject, args);
    }

    void exec_for(const Stmt& s, std::string& out) {
        Obj iterable = eval(*s.expr);
        // The whole iterable is turned into a sequence before the loop starts.
        Seq items = iterate(iterable);
        m_frames.emplace_back();
        if (s.cond) {
            // The `if` of a for loop filters before `loop` counts.
            Seq kept;
            for (const Obj& item : items) {
                // Every candidate counts toward the iteration limit, and the target is bound in
                // the loop frame so the condition can read it.
                count_iteration();
                assign(s.target, item);
                if (truthy(eval(*s.cond))) {
                    kept.push_back(item);
                }
            }
            items = std::move(kept);
        }
        if (items.empty()) {
            // With no items left the frame is cleared of names the condition check bound, and the
            // else body runs in it.
            m_frames.back().clear();
            enter(s.else_missing);
            exec(s.else_body, out);
            m_frames.pop_back();
            return;
        }
        Obj loop;
        loop.type = Type::Loop;
        // One LoopState is shared by every iteration; only its index changes, from 0 to
        // items.size() - 1.
        loop.loop = std::make_shared<LoopState>();
        loop.loop->items = std::move(items);
        for (std::size_t k = 0; k < loop.loop->items.size(); ++k) {
            count_iteration();
            // Names set in the body last one iteration: the next one sees
            // the values from outside the loop again.
            m_frames.back().clear();
            enter(s.missing);
            loop.loop->index = k;
            store("loop", loop);
            // m_line is reset because the previous iteration's body moved it.
            m_line = s.line;
            assign(s.target, loop.loop->items[k]);
            exec(s.body, out);
        }
        m_frames.pop_back();
    }

    void count_iteration() {
        // The counter covers the whole render, not one loop: two nested loops of 1000 items each
        // count 1,000 + 1,000,000 = 1,001,000 iterations and fail.
        if (++m_iterations > MAX_ITERATIONS) {
            fail(Error::Kind::Limit,
                 fmt::format("the template runs more than {} loop iterations", MAX_ITERATIONS));
        }
    }

    // ---------------------------------------------------------- expressions

    Args eval_args(const Expr& e) {
        Args args;
        args.pos.reserve(e.args.size());
        // args[0] is the subject or callee, so arguments start at index 1.
        for (std::size_t k = 1; k < e.args.size(); ++k) {
            args.pos.push_back(eval(*e.args[k]));
        }
        for (const auto& [name, value] : e.kwargs) {
            args.kw.emplace_back(name, eval(*value));
        }
        return args;
    }

    Obj eval(const Expr& e) {
        switch (e.kind) {
            case ExprKind::Const:
                return e.value;
            case ExprKind::Name:
                return lookup(e.name);
            case ExprKind::GetAttr: {
                Obj base = eval(*e.args[0]);
                // Operands are evaluated before m_line is set, so a fault in the operation itself
                // reports this expression's line rather than an operand's.
                m_line = e.line;
                return get_attribute(base, e.name);
            }
            case ExprKind::GetItem: {
                Obj base = eval(*e.args[0]);
                Obj key = eval(*e.args[1]);
                m_line = e.line;
                return subscript(base, key);
            }
            case ExprKind::Slice: {
                Obj base = eval(*e.args[0]);
                Obj parts[3];
                for (int k = 0; k < 3; ++k) {
                    parts[k] = e.args[k + 1] ? eval(*e.args[k + 1]) : Obj::none();
                }
                m_line = e.line;
                return slice(base, parts[0], parts[1], parts[2]);
            }
            case ExprKind::List:
            case ExprKind::Tuple: {
                Seq items;
                items.reserve(e.args.size());
                for (const ExprPtr& a : e.args) {
                    items.push_back(eval(*a));
                }
                return e.kind == ExprKind::List ? Obj::list(std::move(items))
                                                : Obj::tuple(std::move(items));
            }
            case ExprKind::Dict: {
                Obj d = Obj::new_dict();
                // Keys and values are evaluated in pairs, key first, and each key must be
                // hashable.
                for (std::size_t k = 0; k + 1 < e.args.size(); k += 2) {
                    Obj key = eval(*e.args[k]);
                    m_line = e.line;
                    check_hashable(key);
                    d.dict->set(key, eval(*e.args[k + 1]));
                }
                return d;
            }
            case ExprKind::Neg:
            case ExprKind::Pos: {
                Obj v = eval(*e.args[0]);
                m_line = e.line;
                return e.kind == ExprKind::Neg ? negate(v) : positive(v);
            }
            case ExprKind::Not:
                return Obj::boolean(!truthy(eval(*e.args[0])));
            case ExprKind::And: {
                Obj left = eval(*e.args[0]);
                // And and Or return one of the operands, not a bool, and evaluate the right side
                // only when the left does not decide.
                return truthy(left) ? eval(*e.args[1]) : left;
            }
            case ExprKind::Or: {
                Obj left = eval(*e.args[0]);
                return truthy(left) ? left : eval(*e.args[1]);
            }
            case ExprKind::Binary:
                return binary(e);
            case ExprKind::Compare:
                return compare(e);
            case ExprKind::CondExpr: {
                if (truthy(eval(*e.args[0]))) {
                    return eval(*e.args[1]);
                }
                if (e.args[2]) {
                    return eval(*e.args[2]);
                }
                // A false condition with no else gives an undefined value whose message carries
                // the line.
                return Obj::undefined(fmt::format(
                    "the inline if-expression on line {} evaluated to false and no else section "
                    "was defined.",
                    e.line));
            }
            case ExprKind::Filter: {
                Obj subject = eval(*e.args[0]);
                Args args = eval_args(e);
                m_line = e.line;
                return call_filter(e.name, subject, args);
            }
            case ExprKind::Test: {
                Obj subject = eval(*e.args[0]);
                Args args = eval_args(e);
                m_line = e.line;
                return Obj::boolean(call_test(e.name, subject, args));
            }
            case ExprKind::Call: {
                Obj callee = eval(*e.args[0]);
                Args args = eval_args(e);
                m_line = e.line;
                return call_value(callee, args);
            }
        }
        return Obj{};
    }

    Obj binary(const Expr& e) {
        Obj a = eval(*e.args[0]);
        Obj b = eval(*e.args[1]);
        m_line = e.line;
        const std::string& op = e.name;
        // The operator is chosen by its first character; a length of 2 tells "**" from "*" and
        // "//" from "/", and "~" joins the string forms of both sides.
        switch (op[0]) {
            case '+':
                return add(a, b);
            case '-':
                return sub(a, b);
            case '*':
                return op.size() == 2 ? power(a, b) : mul(a, b);
            case '/':
                return op.size() == 2 ? floordiv(a, b) : truediv(a, b);
            case '%':
                return mod(a, b);
            case '~': {
                std::string text = to_str(a);
                append_str(text, b);
                check_size(text.size());
                return Obj::str(std::move(text));
            }
        }
        return Obj{};
    }

    Obj compare(const Expr& e) {
        // Chained comparisons evaluate each operand once and stop at the first false pair: a < b <
        // c tests a < b, then b < c with the same b.
        Obj left = eval(*e.args[0]);
        for (std::size_t k = 0; k < e.ops.size(); ++k) {
            Obj right = eval(*e.args[k + 1]);
            m_line = e.line;
            const std::string& op = e.ops[k];
            bool ok;
            if (op == "==") {
                ok = equals(left, right);
            } else if (op == "!=") {
                ok = !equals(left, right);
            } else if (op == "in") {
                // in swaps the operands, asking whether right contains left.
                ok = contains(right, left);
            } else if (op == "not in") {
                ok = !contains(right, left);
            } else {
                ok = order(left, right, op);
            }
            if (!ok) {
                return Obj::boolean(false);
            }
            left = std::move(right);
        }
        return Obj::boolean(true);
    }

    // Template variables as converted by the constructor, in their original order.
    std::vector<std::pair<std::string, Obj>> m_vars;
    // Scope stack, innermost last; the constructor pushes the outermost frame.
    std::vector<Frame> m_frames;
    std::size_t m_iterations = 0;
    // Current macro nesting depth, kept balanced by Leave.
    int m_calls = 0;
    // Line reported with a fault, updated by statements and expressions as they run.
    std::size_t m_line = 0;
};

}  // namespace

std::string render_template(std::string_view source, const Value& variables) {
    // reset_built runs before parsing, and Release calls release_changed on every exit, normal or
    // thrown.
    reset_built();
    Template tmpl = parse(source);
    std::string out;
    struct Release {
        ~Release() { release_changed(); }
    } release;
    try {
        // Constructed inside the try so a fault converting the variables becomes an Error too.
        Renderer renderer(variables);
        renderer.run(tmpl, out);
    } catch (const RuntimeFault& fault) {
        // Only the variables themselves fail outside a template line.
        throw Error(fault.kind, fault.message, 0);
    }
    return out;
}

}  // namespace detail

std::string render(std::string_view source, const Value& variables) {
    // Errors from rendering pass through unchanged; allocation failures become Limit errors.
    try {
        return detail::render_template(source, variables);
    } catch (const Error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw Error(Error::Kind::Limit, "the template needs more memory than is available", 0);
    } catch (const std::exception& e) {
        // A number or size in the template beyond what the standard library
        // converts (a field width of twenty digits, say).
        throw Error(
            Error::Kind::Limit,
            fmt::format("the template uses a number beyond the supported range ({})", e.what()), 0);
    }
}

}  // namespace vorl::jinja
