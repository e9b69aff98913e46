// A recursive-descent parser with the reference engine's grammar, operator
// precedence and messages.

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "jinja/ast.h"
#include "jinja/builtins.h"
#include "jinja/lexer.h"

namespace vorl::jinja::detail {

namespace {

// Deeper nesting of blocks or expressions than any real template needs; it
// keeps the recursive parser and renderer far from the end of the stack.
constexpr int MAX_DEPTH = 200;

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : m_tokens(std::move(tokens)) {}

    Template parse_template() {
        Template t;
        t.body = subparse(nullptr);
        check_names(t.body, false);
        t.missing = scope_missing(t.body, {}, {});
        return t;
    }

private:
    using EndTags = std::vector<std::string>;

    // ---------------------------------------------------------- tokens

    const Token& cur() const { return m_tokens[m_pos]; }
    const Token& look() const { return m_tokens[std::min(m_pos + 1, m_tokens.size() - 1)]; }
    const Token& next() {
        const Token& t = m_tokens[m_pos];
        if (m_pos + 1 < m_tokens.size()) {
            ++m_pos;
        }
        return t;
    }
    bool is_op(const char* op) const { return cur().type == Tok::Op && cur().text == op; }
    bool is_name(const char* name) const { return cur().type == Tok::Name && cur().text == name; }
    bool skip_name(const char* name) {
        if (is_name(name)) {
            next();
            return true;
        }
        return false;
    }

    [[noreturn]] void fail(std::string message, std::size_t line) const {
        throw Error(Error::Kind::Syntax, std::move(message), line);
    }

    [[noreturn]] void fail_expected(const std::string& expected) const {
        if (cur().type == Tok::Eof) {
            fail(fmt::format("unexpected end of template, expected {}.", repr_str(expected)),
                 cur().line);
        }
        fail(
            fmt::format("expected token {}, got {}", repr_str(expected), repr_str(describe(cur()))),
            cur().line);
    }

    const Token& expect(Tok type) {
        if (cur().type != type) {
            fail_expected(describe(type));
        }
        return next();
    }
    const Token& expect_op(const char* op) {
        if (!is_op(op)) {
            fail_expected(op);
        }
        return next();
    }
    const Token& expect_name(const char* name) {
        if (!is_name(name)) {
            fail_expected(name);
        }
        return next();
    }

    struct DepthGuard {
        explicit DepthGuard(Parser& p) : parser(p) {
            if (++parser.m_depth > MAX_DEPTH) {
                throw Error(Error::Kind::Limit,
                            fmt::format("the template nests deeper than {} levels", MAX_DEPTH),
                            parser.cur().line);
            }
        }
        ~DepthGuard() { --parser.m_depth; }
        Parser& parser;
    };

    // ---------------------------------------------------------- statements

    bool at_end_tag(const EndTags* end) const {
        if (end == nullptr || cur().type != Tok::Name) {
            return false;
        }
        for (const std::string& tag : *end) {
            if (cur().text == tag) {
                return true;
            }
        }
        return false;
    }

    Body subparse(const EndTags* end) {
        DepthGuard guard(*this);
        if (end != nullptr) {
            m_end_stack.push_back(*end);
        }
        Body body;
        while (cur().type != Tok::Eof) {
            const Token& t = cur();
            if (t.type == Tok::Data) {
                Stmt s{StmtKind::Text, t.line};
                s.text = t.text;
                body.push_back(std::move(s));
                next();
            } else if (t.type == Tok::VarBegin) {
                next();
                Stmt s{StmtKind::Print, cur().line};
                s.expr = parse_tuple(false, true, {}, false);
                expect(Tok::VarEnd);
                body.push_back(std::move(s));
            } else if (t.type == Tok::BlockBegin) {
                next();
                if (at_end_tag(end)) {
                    m_end_stack.pop_back();
                    return body;
                }
                parse_statement(body);
                expect(Tok::BlockEnd);
            } else {
                fail("internal parser error", t.line);
            }
        }
        if (end != nullptr) {
            fail_unknown_tag(nullptr, cur().line);
        }
        return body;
    }

    [[noreturn]] void fail_unknown_tag(const std::string* name, std::size_t line) {
        std::string message = name == nullptr
                                  ? std::string("Unexpected end of template.")
                                  : fmt::format("Encountered unknown tag {}.", repr_str(*name));
        if (!m_end_stack.empty()) {
            bool expected = false;
            for (const EndTags& tags : m_end_stack) {
                for (const std::string& tag : tags) {
                    expected = expected || (name != nullptr && *name == tag);
                }
            }
            std::string looking;
            for (const std::string& tag : m_end_stack.back()) {
                looking += (looking.empty() ? "" : " or ") + repr_str(tag);
            }
            if (expected) {
                message += fmt::format(
                    " You probably made a nesting mistake. Jinja is expecting this tag, but "
                    "currently looking for {}.",
                    looking);
            } else {
                message += fmt::format(" Jinja was looking for the following tags: {}.", looking);
            }
        }
        if (!m_tag_stack.empty()) {
            message += fmt::format(" The innermost block that needs to be closed is {}.",
                                   repr_str(m_tag_stack.back()));
        }
        fail(message, line);
    }

    // The body of a block up to one of `end`; leaves the end tag's name as
    // the current token unless `drop` consumes it.
    Body parse_statements(const EndTags& end, bool drop) {
        if (is_op(":")) {
            next();
        }
        expect(Tok::BlockEnd);
        Body body = subparse(&end);
        if (cur().type == Tok::Eof) {
            fail_unknown_tag(nullptr, cur().line);
        }
        if (drop) {
            next();
        }
        return body;
    }

    void parse_statement(Body& body) {
        const Token& t = cur();
        if (t.type != Tok::Name) {
            fail("tag name expected", t.line);
        }
        std::string tag = t.text;
        std::size_t line = t.line;
        static const char* const file_tags[] = {"include", "import", "from", "extends"};
        for (const char* f : file_tags) {
            if (tag == f) {
                throw Error(Error::Kind::FileAccess,
                            fmt::format("templates cannot read other templates ('{}')", tag), line);
            }
        }
        static const char* const unsupported[] = {"call", "autoescape"};
        for (const char* u : unsupported) {
            if (tag == u) {
                fail(fmt::format("the tag {} is not supported", repr_str(tag)), line);
            }
        }
        m_tag_stack.push_back(tag);
        if (tag == "if") {
            body.push_back(parse_if());
        } else if (tag == "for") {
            body.push_back(parse_for());
        } else if (tag == "set") {
            body.push_back(parse_set());
        } else if (tag == "with") {
            body.push_back(parse_with());
        } else if (tag == "filter") {
            body.push_back(parse_filter_block());
        } else if (tag == "macro") {
            body.push_back(parse_macro());
        } else if (tag == "print") {
            next();
            bool first = true;
            while (cur().type != Tok::BlockEnd) {
                if (!first) {
                    expect_op(",");
                }
                first = false;
                Stmt s{StmtKind::Print, cur().line};
                s.expr = parse_expression(true);
                body.push_back(std::move(s));
            }
        } else if (tag == "block") {
            // Without inheritance a block renders its body where it stands.
            next();
            expect(Tok::Name);
            if (is_name("scoped")) {
                next();
            }
            if (is_name("required")) {
                next();
            }
            Stmt s{StmtKind::With, line};
            s.body = parse_statements({"endblock"}, true);
            if (cur().type == Tok::Name) {
                next();
            }
            body.push_back(std::move(s));
        } else {
            m_tag_stack.pop_back();
            fail_unknown_tag(&tag, line);
        }
        m_tag_stack.pop_back();
    }

    Stmt parse_if() {
        Stmt s{StmtKind::If, next().line};
        while (true) {
            ExprPtr cond = parse_tuple(false, false, {}, false);
            Body body = parse_statements({"elif", "else", "endif"}, false);
            s.branches.emplace_back(std::move(cond), std::move(body));
            const Token& t = next();
            if (t.text == "elif") {
                continue;
            }
            if (t.text == "else") {
                s.else_body = parse_statements({"endif"}, true);
            }
            break;
        }
        return s;
    }

    Stmt parse_for() {
        Stmt s{StmtKind::For, next().line};
        s.target = parse_assign_target({"in"}, false);
        expect_name("in");
        s.expr = parse_tuple(false, false, {"recursive"}, false);
        if (skip_name("if")) {
            s.cond = parse_expression(true);
        }
        if (skip_name("recursive")) {
            fail("recursive loops are not supported", s.line);
        }
        s.body = parse_statements({"endfor", "else"}, false);
        if (next().text != "endfor") {
            s.else_body = parse_statements({"endfor"}, true);
        }
        return s;
    }

    Stmt parse_set() {
        Stmt s{StmtKind::Set, next().line};
        s.target = parse_assign_target({}, true);
        if (is_op("=")) {
            next();
            s.expr = parse_tuple(false, true, {}, false);
            return s;
        }
        s.kind = StmtKind::SetBlock;
        if (is_op("|")) {
            s.expr = parse_filter(nullptr, false);
        }
        s.body = parse_statements({"endset"}, true);
        return s;
    }

    Stmt parse_with() {
        Stmt s{StmtKind::With, next().line};
        while (cur().type != Tok::BlockEnd) {
            if (!s.assigns.empty()) {
                expect_op(",");
            }
            Target target = parse_assign_target({}, false);
            expect_op("=");
            s.assigns.emplace_back(std::move(target), parse_expression(true));
        }
        s.body = parse_statements({"endwith"}, true);
        return s;
    }

    Stmt parse_macro() {
        Stmt s{StmtKind::Macro, next().line};
        s.target.name = expect(Tok::Name).text;
        expect_op("(");
        bool defaults = false;
        while (!is_op(")")) {
            if (!s.assigns.empty()) {
                expect_op(",");
            }
            Target param;
            param.name = expect(Tok::Name).text;
            ExprPtr fallback;
            if (is_op("=")) {
                next();
                fallback = parse_expression(true);
                defaults = true;
            } else if (defaults) {
                fail("non-default argument follows default argument", cur().line);
            }
            s.assigns.emplace_back(std::move(param), std::move(fallback));
        }
        expect_op(")");
        s.body = parse_statements({"endmacro"}, true);
        Names used;
        body_loads(s.body, used);
        s.varargs = has(used, "varargs");
        s.kwargs = has(used, "kwargs");
        return s;
    }

    // Every name read anywhere in a body, nested scopes included.
    static void body_loads(const Body& body, std::vector<std::string>& out) {
        for (const Stmt& s : body) {
            loads(s.expr.get(), out);
            loads(s.cond.get(), out);
            for (const auto& [cond, branch] : s.branches) {
                loads(cond.get(), out);
                body_loads(branch, out);
            }
            for (const auto& a : s.assigns) {
                loads(a.second.get(), out);
            }
            body_loads(s.body, out);
            body_loads(s.else_body, out);
        }
    }

    Stmt parse_filter_block() {
        Stmt s{StmtKind::FilterBlock, next().line};
        s.expr = parse_filter(nullptr, true);
        s.body = parse_statements({"endfilter"}, true);
        return s;
    }

    Target parse_assign_target(const EndTags& extra_end, bool with_namespace) {
        if (with_namespace && cur().type == Tok::Name && look().type == Tok::Op &&
            look().text == ".") {
            Target t;
            t.name = next().text;
            next();
            t.attr = expect(Tok::Name).text;
            return t;
        }
        std::size_t line = cur().line;
        ExprPtr e = parse_tuple(true, false, extra_end, false);
        Target t;
        if (!to_target(*e, t)) {
            const char* kind = e->kind == ExprKind::Const   ? "const"
                               : e->kind == ExprKind::List  ? "list"
                               : e->kind == ExprKind::Dict  ? "dict"
                               : e->kind == ExprKind::Tuple ? "tuple"
                                                            : "expression";
            fail(fmt::format("can't assign to {}", repr_str(kind)), line);
        }
        return t;
    }

    static bool to_target(const Expr& e, Target& t) {
        if (e.kind == ExprKind::Name) {
            t.name = e.name;
            return true;
        }
        if (e.kind == ExprKind::Tuple) {
            t.is_tuple = true;
            for (const ExprPtr& item : e.args) {
                Target inner;
                if (!to_target(*item, inner)) {
                    return false;
                }
                t.unpack.push_back(std::move(inner));
            }
            return true;
        }
        return false;
    }

    // ---------------------------------------------------------- expressions

    // Long operator chains (a + b + c ...) and filter chains build deep
    // trees without deep parser recursion; their depth is bounded too, so
    // rendering them never runs off the stack.
    ExprPtr deepen(ExprPtr e) {
        int depth = 0;
        for (const ExprPtr& a : e->args) {
            if (a) {
                depth = std::max(depth, a->depth);
            }
        }
        for (const auto& kw : e->kwargs) {
            depth = std::max(depth, kw.second->depth);
        }
        e->depth = depth + 1;
        if (e->depth > MAX_DEPTH) {
            throw Error(Error::Kind::Limit,
                        fmt::format("the template nests deeper than {} levels", MAX_DEPTH),
                        e->line);
        }
        return e;
    }

    ExprPtr make(ExprKind kind, std::size_t line) {
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        e->line = line;
        return e;
    }

    bool is_tuple_end(const EndTags& extra_end) const {
        if (cur().type == Tok::VarEnd || cur().type == Tok::BlockEnd || is_op(")")) {
            return true;
        }
        return at_end_tag(&extra_end);
    }

    ExprPtr parse_tuple(bool simplified, bool with_condexpr, const EndTags& extra_end,
                        bool explicit_parentheses) {
        std::size_t line = cur().line;
        std::vector<ExprPtr> items;
        bool is_tuple = false;
        while (true) {
            if (!items.empty()) {
                expect_op(",");
            }
            if (is_tuple_end(extra_end)) {
                break;
            }
            items.push_back(simplified ? parse_primary() : parse_expression(with_condexpr));
            if (is_op(",")) {
                is_tuple = true;
            } else {
                break;
            }
            line = cur().line;
        }
        if (!is_tuple) {
            if (!items.empty()) {
                return std::move(items[0]);
            }
            if (!explicit_parentheses) {
                fail(fmt::format("Expected an expression, got {}", repr_str(describe(cur()))),
                     cur().line);
            }
        }
        ExprPtr t = make(ExprKind::Tuple, line);
        t->args = std::move(items);
        return t;
    }

    ExprPtr parse_expression(bool with_condexpr) {
        DepthGuard guard(*this);
        return with_condexpr ? parse_condexpr() : parse_or();
    }

    ExprPtr parse_condexpr() {
        std::size_t line = cur().line;
        ExprPtr expr1 = parse_or();
        while (skip_name("if")) {
            ExprPtr expr2 = parse_or();
            ExprPtr expr3;
            if (skip_name("else")) {
                DepthGuard guard(*this);
                expr3 = parse_condexpr();
            }
            ExprPtr c = make(ExprKind::CondExpr, line);
            c->args.push_back(std::move(expr2));
            c->args.push_back(std::move(expr1));
            c->args.push_back(std::move(expr3));
            expr1 = deepen(std::move(c));
            line = cur().line;
        }
        return expr1;
    }

    ExprPtr binary(ExprKind kind, std::string op, ExprPtr left, ExprPtr right, std::size_t line) {
        ExprPtr e = make(kind, line);
        e->name = std::move(op);
        e->args.push_back(std::move(left));
        e->args.push_back(std::move(right));
        return deepen(std::move(e));
    }

    ExprPtr parse_or() {
        std::size_t line = cur().line;
        ExprPtr left = parse_and();
        while (skip_name("or")) {
            left = binary(ExprKind::Or, "or", std::move(left), parse_and(), line);
            line = cur().line;
        }
        return left;
    }

    ExprPtr parse_and() {
        std::size_t line = cur().line;
        ExprPtr left = parse_not();
        while (skip_name("and")) {
            left = binary(ExprKind::And, "and", std::move(left), parse_not(), line);
            line = cur().line;
        }
        return left;
    }

    ExprPtr parse_not() {
        if (is_name("not")) {
            DepthGuard guard(*this);
            std::size_t line = next().line;
            ExprPtr e = make(ExprKind::Not, line);
            e->args.push_back(parse_not());
            return deepen(std::move(e));
        }
        return parse_compare();
    }

    ExprPtr parse_compare() {
        std::size_t line = cur().line;
        ExprPtr expr = parse_math1();
        ExprPtr cmp;
        while (true) {
            std::string op;
            if (cur().type == Tok::Op &&
                (cur().text == "==" || cur().text == "!=" || cur().text == "<" ||
                 cur().text == "<=" || cur().text == ">" || cur().text == ">=")) {
                op = next().text;
            } else if (skip_name("in")) {
                op = "in";
            } else if (is_name("not") && look().type == Tok::Name && look().text == "in") {
                next();
                next();
                op = "not in";
            } else {
                break;
            }
            if (!cmp) {
                cmp = make(ExprKind::Compare, line);
                cmp->args.push_back(std::move(expr));
            }
            cmp->ops.push_back(op);
            cmp->args.push_back(parse_math1());
        }
        return cmp ? deepen(std::move(cmp)) : std::move(expr);
    }

    ExprPtr parse_math1() {
        std::size_t line = cur().line;
        ExprPtr left = parse_concat();
        while (is_op("+") || is_op("-")) {
            std::string op = next().text;
            left = binary(ExprKind::Binary, op, std::move(left), parse_concat(), line);
            line = cur().line;
        }
        return left;
    }

    ExprPtr parse_concat() {
        std::size_t line = cur().line;
        ExprPtr left = parse_math2();
        while (is_op("~")) {
            next();
            left = binary(ExprKind::Binary, "~", std::move(left), parse_math2(), line);
        }
        return left;
    }

    ExprPtr parse_math2() {
        std::size_t line = cur().line;
        ExprPtr left = parse_pow();
        while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
            std::string op = next().text;
            left = binary(ExprKind::Binary, op, std::move(left), parse_pow(), line);
            line = cur().line;
        }
        return left;
    }

    ExprPtr parse_pow() {
        std::size_t line = cur().line;
        ExprPtr left = parse_unary(true);
        while (is_op("**")) {
            next();
            left = binary(ExprKind::Binary, "**", std::move(left), parse_unary(true), line);
            line = cur().line;
        }
        return left;
    }

    ExprPtr parse_unary(bool with_filter) {
        DepthGuard guard(*this);
        std::size_t line = cur().line;
        ExprPtr node;
        if (is_op("-") || is_op("+")) {
            bool neg = next().text == "-";
            node = make(neg ? ExprKind::Neg : ExprKind::Pos, line);
            node->args.push_back(parse_unary(false));
        } else {
            node = parse_primary();
        }
        node = parse_postfix(std::move(node));
        if (with_filter) {
            node = parse_filter_expr(std::move(node));
        }
        return deepen(std::move(node));
    }

    ExprPtr parse_primary() {
        DepthGuard guard(*this);
        const Token& t = cur();
        std::size_t line = t.line;
        if (t.type == Tok::Name) {
            ExprPtr e = make(ExprKind::Const, line);
            if (t.text == "true" || t.text == "True") {
                e->value = Obj::boolean(true);
            } else if (t.text == "false" || t.text == "False") {
                e->value = Obj::boolean(false);
            } else if (t.text == "none" || t.text == "None") {
                e->value = Obj::none();
            } else {
                e->kind = ExprKind::Name;
                e->name = t.text;
            }
            next();
            return e;
        }
        if (t.type == Tok::String) {
            std::string text = next().text;
            while (cur().type == Tok::String) {
                text += next().text;
            }
            ExprPtr e = make(ExprKind::Const, line);
            e->value = Obj::str(std::move(text));
            return e;
        }
        if (t.type == Tok::Int || t.type == Tok::Float) {
            ExprPtr e = make(ExprKind::Const, line);
            e->value = t.type == Tok::Int ? Obj::integer(t.int_value) : Obj::real(t.float_value);
            next();
            return e;
        }
        if (is_op("(")) {
            next();
            ExprPtr e = parse_tuple(false, true, {}, true);
            expect_op(")");
            return e;
        }
        if (is_op("[")) {
            next();
            ExprPtr e = make(ExprKind::List, line);
            while (!is_op("]")) {
                if (!e->args.empty()) {
                    expect_op(",");
                }
                if (is_op("]")) {
                    break;
                }
                e->args.push_back(parse_expression(true));
            }
            expect_op("]");
            return e;
        }
        if (is_op("{")) {
            next();
            ExprPtr e = make(ExprKind::Dict, line);
            while (!is_op("}")) {
                if (!e->args.empty()) {
                    expect_op(",");
                }
                if (is_op("}")) {
                    break;
                }
                e->args.push_back(parse_expression(true));
                expect_op(":");
                e->args.push_back(parse_expression(true));
            }
            expect_op("}");
            return e;
        }
        fail(fmt::format("unexpected {}", repr_str(describe(t))), line);
    }

    ExprPtr parse_postfix(ExprPtr node) {
        while (true) {
            if (is_op(".") || is_op("[")) {
                node = deepen(parse_subscript(std::move(node)));
            } else if (is_op("(")) {
                node = deepen(parse_call(std::move(node)));
            } else {
                return node;
            }
        }
    }

    ExprPtr parse_filter_expr(ExprPtr node) {
        while (true) {
            if (is_op("|")) {
                node = parse_filter(std::move(node), false);
            } else if (is_name("is")) {
                node = deepen(parse_test(std::move(node)));
            } else if (is_op("(")) {
                node = deepen(parse_call(std::move(node)));
            } else {
                return node;
            }
        }
    }

    ExprPtr parse_subscript(ExprPtr node) {
        const Token& t = next();
        std::size_t line = t.line;
        if (t.text == ".") {
            const Token& attr = next();
            if (attr.type == Tok::Name) {
                ExprPtr e = make(ExprKind::GetAttr, line);
                e->name = attr.text;
                e->args.push_back(std::move(node));
                return e;
            }
            if (attr.type != Tok::Int) {
                fail("expected name or number", attr.line);
            }
            ExprPtr key = make(ExprKind::Const, line);
            key->value = Obj::integer(attr.int_value);
            ExprPtr e = make(ExprKind::GetItem, line);
            e->args.push_back(std::move(node));
            e->args.push_back(std::move(key));
            return e;
        }
        std::vector<ExprPtr> args;
        while (!is_op("]")) {
            if (!args.empty()) {
                expect_op(",");
            }
            args.push_back(parse_subscribed());
        }
        expect_op("]");
        ExprPtr key;
        if (args.size() == 1) {
            key = std::move(args[0]);
        } else {
            // A Slice node is evaluated only as the whole subscript; as a
            // tuple item it would be read as if it had a base (`x[0:2, 1]`).
            for (const ExprPtr& arg : args) {
                if (arg->kind == ExprKind::Slice) {
                    fail("a slice inside a tuple subscript is not supported", line);
                }
            }
            key = make(ExprKind::Tuple, line);
            key->args = std::move(args);
        }
        ExprPtr e = make(key->kind == ExprKind::Slice ? ExprKind::Slice : ExprKind::GetItem, line);
        e->args.push_back(std::move(node));
        if (key->kind == ExprKind::Slice) {
            for (ExprPtr& part : key->args) {
                e->args.push_back(std::move(part));
            }
        } else {
            e->args.push_back(std::move(key));
        }
        return e;
    }

    // An index or a slice inside [ ]; a slice comes back as a Slice node
    // holding its three parts (null where absent).
    ExprPtr parse_subscribed() {
        std::size_t line = cur().line;
        std::vector<ExprPtr> parts;
        if (is_op(":")) {
            next();
            parts.push_back(nullptr);
        } else {
            ExprPtr node = parse_expression(true);
            if (!is_op(":")) {
                return node;
            }
            next();
            parts.push_back(std::move(node));
        }
        if (is_op(":") || is_op("]") || is_op(",")) {
            parts.push_back(nullptr);
        } else {
            parts.push_back(parse_expression(true));
        }
        if (is_op(":")) {
            next();
            if (is_op("]") || is_op(",")) {
                parts.push_back(nullptr);
            } else {
                parts.push_back(parse_expression(true));
            }
        } else {
            parts.push_back(nullptr);
        }
        ExprPtr s = make(ExprKind::Slice, line);
        s->args = std::move(parts);
        return s;
    }

    void parse_call_args(Expr& e) {
        const Token& open = expect_op("(");
        std::size_t line = open.line;
        bool require_comma = false;
        while (!is_op(")")) {
            if (require_comma) {
                expect_op(",");
                if (is_op(")")) {
                    break;
                }
            }
            if (is_op("*") || is_op("**")) {
                fail("argument unpacking with * and ** is not supported", cur().line);
            }
            if (cur().type == Tok::Name && look().type == Tok::Op && look().text == "=") {
                std::string key = next().text;
                next();
                e.kwargs.emplace_back(std::move(key), parse_expression(true));
            } else {
                if (!e.kwargs.empty()) {
                    fail("invalid syntax for function call expression", line);
                }
                e.args.push_back(parse_expression(true));
            }
            require_comma = true;
        }
        expect_op(")");
    }

    ExprPtr parse_call(ExprPtr node) {
        ExprPtr e = make(ExprKind::Call, cur().line);
        e->args.push_back(std::move(node));
        parse_call_args(*e);
        return e;
    }

    ExprPtr parse_filter(ExprPtr node, bool start_inline) {
        while (is_op("|") || start_inline) {
            if (!start_inline) {
                next();
            }
            start_inline = false;
            const Token& name = expect(Tok::Name);
            ExprPtr e = make(ExprKind::Filter, name.line);
            e->name = name.text;
            while (is_op(".")) {
                next();
                e->name += "." + expect(Tok::Name).text;
            }
            e->args.push_back(std::move(node));
            if (is_op("(")) {
                parse_call_args(*e);
            }
            node = deepen(std::move(e));
        }
        return node;
    }

    ExprPtr parse_test(ExprPtr node) {
        std::size_t line = expect_name("is").line;
        bool negated = skip_name("not");
        ExprPtr e = make(ExprKind::Test, line);
        e->name = expect(Tok::Name).text;
        while (is_op(".")) {
            next();
            e->name += "." + expect(Tok::Name).text;
        }
        e->args.push_back(std::move(node));
        if (is_op("(")) {
            parse_call_args(*e);
        } else if ((cur().type == Tok::Name || cur().type == Tok::String ||
                    cur().type == Tok::Int || cur().type == Tok::Float || is_op("(") ||
                    is_op("[") || is_op("{")) &&
                   !is_name("else") && !is_name("or") && !is_name("and")) {
            if (is_name("is")) {
                fail("You cannot chain multiple tests with is", cur().line);
            }
            ExprPtr arg = parse_primary();
            e->args.push_back(parse_postfix(std::move(arg)));
        }
        if (negated) {
            ExprPtr n = make(ExprKind::Not, line);
            n->args.push_back(std::move(e));
            return n;
        }
        return e;
    }

    // ---------------------------------------------------------- scopes

    // A scope (the template, a loop body, a with, set or filter block)
    // starts a name it assigns as undefined when neither the scope itself
    // read it before (in source order) nor any enclosing scope mentions it;
    // otherwise the name starts with the value from outside. That is how the
    // reference engine compiles scopes, and nested scopes see the result.
    using Names = std::vector<std::string>;

    static bool has(const Names& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    static void loads(const Expr* e, Names& out) {
        if (e == nullptr) {
            return;
        }
        if (e->kind == ExprKind::Name) {
            out.push_back(e->name);
        }
        for (const ExprPtr& a : e->args) {
            loads(a.get(), out);
        }
        for (const auto& kw : e->kwargs) {
            loads(kw.second.get(), out);
        }
    }

    static void target_names(const Target& t, Names& out) {
        if (!t.attr.empty()) {
            return;
        }
        if (t.is_tuple) {
            for (const Target& inner : t.unpack) {
                target_names(inner, out);
            }
        } else {
            out.push_back(t.name);
        }
    }

    // Every name a scope reads or assigns itself, not counting nested scopes.
    static void scope_refs(const Body& body, Names& refs) {
        for (const Stmt& s : body) {
            switch (s.kind) {
                case StmtKind::If:
                    for (const auto& [cond, branch] : s.branches) {
                        loads(cond.get(), refs);
                        scope_refs(branch, refs);
                    }
                    scope_refs(s.else_body, refs);
                    break;
                case StmtKind::Set:
                case StmtKind::SetBlock:
                    loads(s.expr.get(), refs);
                    target_names(s.target, refs);
                    if (!s.target.attr.empty()) {
                        refs.push_back(s.target.name);
                    }
                    break;
                case StmtKind::With:
                    for (const auto& a : s.assigns) {
                        loads(a.second.get(), refs);
                    }
                    break;
                case StmtKind::Macro:
                    refs.push_back(s.target.name);
                    break;
                default:
                    loads(s.expr.get(), refs);
            }
        }
    }

    Names scope_missing(Body& body, const Names& bound, const Names& outer) {
        Names refs = bound;
        scope_refs(body, refs);
        Names enclosing = outer;
        enclosing.insert(enclosing.end(), refs.begin(), refs.end());
        Names seen = bound;
        Names missing;
        scan_scope(body, false, seen, missing, outer, enclosing);
        return missing;
    }

    void store(const Target& t, bool conditional, Names& seen, Names& missing, const Names& outer) {
        Names names;
        target_names(t, names);
        if (!t.attr.empty()) {
            seen.push_back(t.name);
        }
        for (const std::string& name : names) {
            if (has(seen, name)) {
                continue;
            }
            seen.push_back(name);
            if (!conditional && !has(outer, name)) {
                missing.push_back(name);
            }
        }
    }

    void scan_scope(Body& body, bool conditional, Names& seen, Names& missing, const Names& outer,
                    const Names& enclosing) {
        for (Stmt& s : body) {
            switch (s.kind) {
                case StmtKind::Text:
                    break;
                case StmtKind::Print:
                    loads(s.expr.get(), seen);
                    break;
                case StmtKind::If:
                    for (auto& [cond, branch] : s.branches) {
                        loads(cond.get(), seen);
                        scan_scope(branch, true, seen, missing, outer, enclosing);
                    }
                    scan_scope(s.else_body, true, seen, missing, outer, enclosing);
                    break;
                case StmtKind::Set:
                    loads(s.expr.get(), seen);
                    store(s.target, conditional, seen, missing, outer);
                    break;
                case StmtKind::SetBlock:
                    s.missing = scope_missing(s.body, {}, enclosing);
                    loads(s.expr.get(), seen);
                    store(s.target, conditional, seen, missing, outer);
                    break;
                case StmtKind::For: {
                    loads(s.expr.get(), seen);
                    Names bound{"loop"};
                    target_names(s.target, bound);
                    s.missing = scope_missing(s.body, bound, enclosing);
                    s.else_missing = scope_missing(s.else_body, {}, enclosing);
                    break;
                }
                case StmtKind::With: {
                    Names bound;
                    for (auto& [target, value] : s.assigns) {
                        loads(value.get(), seen);
                        target_names(target, bound);
                    }
                    s.missing = scope_missing(s.body, bound, enclosing);
                    break;
                }
                case StmtKind::FilterBlock:
                    loads(s.expr.get(), seen);
                    s.missing = scope_missing(s.body, {}, enclosing);
                    break;
                case StmtKind::Macro: {
                    Names bound{"varargs", "kwargs"};
                    for (const auto& a : s.assigns) {
                        bound.push_back(a.first.name);
                    }
                    store(s.target, conditional, seen, missing, outer);
                    s.missing = scope_missing(s.body, bound, enclosing);
                    break;
                }
            }
        }
    }

    // ---------------------------------------------------------- names

    // Unknown filters and tests fail when the template is compiled, except
    // inside conditions and conditional branches, where they fail only when
    // reached, as in the reference engine.
    void check_names(const Expr* e, bool soft) {
        if (e == nullptr) {
            return;
        }
        if (e->kind == ExprKind::CondExpr) {
            soft = true;
        }
        if (e->kind == ExprKind::And || e->kind == ExprKind::Or) {
            // The reference engine folds `const or x` / `const and x` when
            // compiling; a right side it drops is never checked.
            if (std::optional<bool> left = constant_truth(*e->args[0])) {
                if ((e->kind == ExprKind::Or) != *left) {
                    check_names(e->args[1].get(), soft);
                }
                return;
            }
        }
        if (!soft && e->kind == ExprKind::Filter && !has_filter(e->name)) {
            throw Error(Error::Kind::Assertion,
                        fmt::format("No filter named {}.", repr_str(e->name)), e->line);
        }
        if (!soft && e->kind == ExprKind::Test && !has_test(e->name)) {
            throw Error(Error::Kind::Assertion, fmt::format("No test named {}.", repr_str(e->name)),
                        e->line);
        }
        for (const ExprPtr& a : e->args) {
            check_names(a.get(), soft);
        }
        for (const auto& kw : e->kwargs) {
            check_names(kw.second.get(), soft);
        }
    }

    // The truth of an expression made of literals only, as far as the
    // reference engine's compile-time folding goes; nullopt otherwise.
    static std::optional<bool> constant_truth(const Expr& e) {
        switch (e.kind) {
            case ExprKind::Const:
                return truthy(e.value);
            case ExprKind::List:
            case ExprKind::Tuple:
            case ExprKind::Dict:
                for (const ExprPtr& a : e.args) {
                    if (!constant_truth(*a)) {
                        return std::nullopt;
                    }
                }
                return !e.args.empty();
            case ExprKind::Not: {
                std::optional<bool> v = constant_truth(*e.args[0]);
                return v ? std::optional<bool>(!*v) : std::nullopt;
            }
            case ExprKind::And:
            case ExprKind::Or: {
                std::optional<bool> left = constant_truth(*e.args[0]);
                if (!left) {
                    return std::nullopt;
                }
                if ((e.kind == ExprKind::Or) == *left) {
                    return left;
                }
                return constant_truth(*e.args[1]);
            }
            case ExprKind::CondExpr: {
                std::optional<bool> cond = constant_truth(*e.args[0]);
                if (!cond) {
                    return std::nullopt;
                }
                if (*cond) {
                    return constant_truth(*e.args[1]);
                }
                return e.args[2] ? constant_truth(*e.args[2]) : std::optional<bool>(false);
            }
            default:
                return std::nullopt;
        }
    }

    void check_names(const Body& body, bool soft) {
        for (const Stmt& s : body) {
            switch (s.kind) {
                case StmtKind::If:
                    for (const auto& [cond, branch] : s.branches) {
                        check_names(cond.get(), true);
                        check_names(branch, true);
                    }
                    check_names(s.else_body, true);
                    break;
                case StmtKind::For:
                    check_names(s.expr.get(), soft);
                    check_names(s.cond.get(), false);
                    check_names(s.body, false);
                    check_names(s.else_body, false);
                    break;
                case StmtKind::With:
                    for (const auto& a : s.assigns) {
                        check_names(a.second.get(), soft);
                    }
                    check_names(s.body, false);
                    break;
                case StmtKind::SetBlock:
                case StmtKind::FilterBlock:
                    check_names(s.expr.get(), soft);
                    check_names(s.body, false);
                    break;
                case StmtKind::Macro:
                    for (const auto& a : s.assigns) {
                        check_names(a.second.get(), false);
                    }
                    check_names(s.body, false);
                    break;
                default:
                    check_names(s.expr.get(), soft);
            }
        }
    }

    std::vector<Token> m_tokens;
    std::size_t m_pos = 0;
    int m_depth = 0;
    std::vector<EndTags> m_end_stack;
    std::vector<std::string> m_tag_stack;
};

}  // namespace

Template parse(std::string_view source) {
    return Parser(tokenize(source)).parse_template();
}

}  // namespace vorl::jinja::detail
