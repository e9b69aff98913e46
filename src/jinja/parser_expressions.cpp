// The parser's expressions, by operator precedence from conditional
// expressions down to literals, names, calls, subscripts, filters and tests.

#include "jinja/parser.h"

namespace vorl::jinja::detail {

// Long operator chains (a + b + c ...) and filter chains build deep
// trees without deep parser recursion; their depth is bounded too, so
// rendering them never runs off the stack.
ExprPtr Parser::deepen(ExprPtr e) {
    // An expression's depth is one more than that of its deepest child. The count takes every
    // non-null argument (missing else branches and slice parts are null) and every keyword value.
    // Example: a Name comes out of parse_unary at depth 1, so `a + b` is 2 and `a + b + c` is 3. A
    // chain of 201 operands therefore exceeds MAX_DEPTH, even though the parser's loop never
    // recursed.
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
                    fmt::format("the template nests deeper than {} levels", MAX_DEPTH), e->line);
    }
    return e;
}

// Creates a node with only kind and line set. The caller fills in the rest and decides whether the
// node goes through deepen.
ExprPtr Parser::make(ExprKind kind, std::size_t line) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->line = line;
    return e;
}

// A tuple stops before `}}`, before `%}`, before a closing parenthesis, or before a name the
// caller lists, such as in for loop targets.
bool Parser::is_tuple_end(const EndTags& extra_end) const {
    if (cur().type == Tok::VarEnd || cur().type == Tok::BlockEnd || is_op(")")) {
        return true;
    }
    return at_end_tag(&extra_end);
}

// Items are separated by commas, and a trailing comma is allowed. A single item without a comma
// comes back as itself, so `(a)` is `a` but `a,` is a one-item tuple. An empty tuple is allowed
// only inside explicit parentheses, where `()` becomes one. `simplified` reads each item with
// parse_primary, as assignment targets need. A non-empty tuple takes the line of its last comma.
ExprPtr Parser::parse_tuple(bool simplified, bool with_condexpr, const EndTags& extra_end,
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

// Every nested expression enters through here: parenthesised groups, list and dict items, call
// arguments and subscripts. The guard therefore bounds the parser's recursion.
ExprPtr Parser::parse_expression(bool with_condexpr) {
    DepthGuard guard(*this);
    return with_condexpr ? parse_condexpr() : parse_or();
}

// `a if b else c` becomes a CondExpr whose arguments are the condition b, then a, then c. Without
// else, the third argument is null. Another `if` after that wraps the whole result again. An else
// branch recurses, so `a if b else c if d else e` nests to the right, and the guard covers that
// recursion.
ExprPtr Parser::parse_condexpr() {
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

ExprPtr Parser::binary(ExprKind kind, std::string op, ExprPtr left, ExprPtr right,
                       std::size_t line) {
    ExprPtr e = make(kind, line);
    e->name = std::move(op);
    e->args.push_back(std::move(left));
    e->args.push_back(std::move(right));
    return deepen(std::move(e));
}

// Binding grows tighter from or to and, then not, then comparisons. Each loop builds left-nested
// nodes, so `a or b or c` is `(a or b) or c`.
ExprPtr Parser::parse_or() {
    std::size_t line = cur().line;
    ExprPtr left = parse_and();
    while (skip_name("or")) {
        left = binary(ExprKind::Or, "or", std::move(left), parse_and(), line);
        line = cur().line;
    }
    return left;
}

ExprPtr Parser::parse_and() {
    std::size_t line = cur().line;
    ExprPtr left = parse_not();
    while (skip_name("and")) {
        left = binary(ExprKind::And, "and", std::move(left), parse_not(), line);
        line = cur().line;
    }
    return left;
}

// `not` binds looser than comparisons, so `not a == b` negates the comparison. Each repeated not
// recurses under its own guard.
ExprPtr Parser::parse_not() {
    if (is_name("not")) {
        DepthGuard guard(*this);
        std::size_t line = next().line;
        ExprPtr e = make(ExprKind::Not, line);
        e->args.push_back(parse_not());
        return deepen(std::move(e));
    }
    return parse_compare();
}

// A chain such as `a < b <= c` becomes one Compare node with operands a, b, c and operators <, <=,
// so ops always has one entry fewer than args. `not in` needs two-token lookahead, and a `not`
// followed by anything else ends the chain. A single operand is returned unchanged.
ExprPtr Parser::parse_compare() {
    std::size_t line = cur().line;
    ExprPtr expr = parse_math1();
    ExprPtr cmp;
    while (true) {
        std::string op;
        if (cur().type == Tok::Op &&
            (cur().text == "==" || cur().text == "!=" || cur().text == "<" || cur().text == "<=" ||
             cur().text == ">" || cur().text == ">=")) {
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

// + and - bind looser than ~, which binds looser than *, /, // and %, so `a + b ~ c` is `a + (b ~
// c)`. Binary nodes keep their operator text in `name`.
ExprPtr Parser::parse_math1() {
    std::size_t line = cur().line;
    ExprPtr left = parse_concat();
    while (is_op("+") || is_op("-")) {
        std::string op = next().text;
        left = binary(ExprKind::Binary, op, std::move(left), parse_concat(), line);
        line = cur().line;
    }
    return left;
}

ExprPtr Parser::parse_concat() {
    std::size_t line = cur().line;
    ExprPtr left = parse_math2();
    while (is_op("~")) {
        next();
        left = binary(ExprKind::Binary, "~", std::move(left), parse_math2(), line);
    }
    return left;
}

ExprPtr Parser::parse_math2() {
    std::size_t line = cur().line;
    ExprPtr left = parse_pow();
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
        std::string op = next().text;
        left = binary(ExprKind::Binary, op, std::move(left), parse_pow(), line);
        line = cur().line;
    }
    return left;
}

// ** is read in a loop, so `2 ** 3 ** 2` groups as `(2 ** 3) ** 2`. Each operand comes from
// parse_unary with filters, so `x ** y | abs` filters y alone and `-x ** 2` squares the negated x.
ExprPtr Parser::parse_pow() {
    std::size_t line = cur().line;
    ExprPtr left = parse_unary(true);
    while (is_op("**")) {
        next();
        left = binary(ExprKind::Binary, "**", std::move(left), parse_unary(true), line);
        line = cur().line;
    }
    return left;
}

// The operand of a sign is parsed with its postfix parts but without filters, and filters then
// apply to the signed node. So `-x.y` negates x.y, while `-x | abs` filters the negated x.
ExprPtr Parser::parse_unary(bool with_filter) {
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

// Both spellings of true, false and none become constants, and every other name becomes a Name
// node.
ExprPtr Parser::parse_primary() {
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
        // Adjacent string literals join into one constant, so `"a" "b"` reads as "ab".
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
        // Parentheses parse a tuple with explicit_parentheses set, so `()` is an empty tuple and
        // `(a)` is just a.
        ExprPtr e = parse_tuple(false, true, {}, true);
        expect_op(")");
        return e;
    }
    if (is_op("[")) {
        next();
        ExprPtr e = make(ExprKind::List, line);
        // A trailing comma is allowed, as in `[1, 2,]`.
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
        // Keys and values alternate in args, so `{"a": 1, "b": 2}` holds four arguments, each key
        // followed by its value.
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
    // Anything else fails, naming the token found.
    fail(fmt::format("unexpected {}", repr_str(describe(t))), line);
}

// Attribute access, subscripts and calls chain in any order, as in `a.b[0](x)`. Each one wraps the
// node so far and is deepened.
ExprPtr Parser::parse_postfix(ExprPtr node) {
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

// After postfix parts, filters, tests and calls can follow one another, so `x | f is t | g`
// applies g to the test's result. Filter nodes are deepened inside parse_filter.
ExprPtr Parser::parse_filter_expr(ExprPtr node) {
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

// `.name` becomes GetAttr, and `.0` becomes a GetItem with an integer key, like `[0]`. A dot
// followed by anything else fails. In brackets, comma-separated items build a Tuple key, as in
// `x[a, b]`, while a single item is the key itself.
ExprPtr Parser::parse_subscript(ExprPtr node) {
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
    // A Slice result holds the base followed by its three parts, any of which may be null, so
    // `x[1:]` has arguments x, 1, null, null. Otherwise GetItem holds the base and the key.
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
ExprPtr Parser::parse_subscribed() {
    // Traces: `1:2` gives 1, 2, null; `:2` gives null, 2, null; `::2` gives null, null, 2. The
    // stop part is absent when a colon, `]` or comma follows the first colon. The step is absent
    // when no second colon follows or when `]` or a comma follows it. A lone index without a colon
    // is returned as a plain expression.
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

// Appends to `e`, whose first argument is already the callee or the filtered value, so positional
// arguments follow it. A name directly followed by `=` is a keyword argument. A positional
// argument after any keyword fails, reported at the line of the opening parenthesis. A trailing
// comma is accepted, as in `f(a,)`.
void Parser::parse_call_args(Expr& e) {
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

ExprPtr Parser::parse_call(ExprPtr node) {
    // The Call's first argument is the callee and the rest are positional arguments. Its line is
    // that of the opening parenthesis.
    ExprPtr e = make(ExprKind::Call, cur().line);
    e->args.push_back(std::move(node));
    parse_call_args(*e);
    return e;
}

// start_inline covers `{% filter name %}`, where the first name has no leading `|`. There, and in
// a block set, `node` is null, so the first argument is null and deepen skips it. Dotted names are
// joined with dots, as in `a.b`. Each filter wraps the previous one, so `x | a | b` is b applied
// to a applied to x, and deepen bounds that chain.
ExprPtr Parser::parse_filter(ExprPtr node, bool start_inline) {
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

// `is not` wraps the test in a Not node, and dotted test names are joined like filter names.
// Without parentheses, a test takes at most one argument: a single primary with its postfix parts,
// as in `x is divisibleby 3` or `x is sameas y.z`, with no operators or filters. A following else,
// or or and is not taken as an argument, so `x is defined and y` works, while a second `is` fails
// as a chain.
ExprPtr Parser::parse_test(ExprPtr node) {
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
    } else if ((cur().type == Tok::Name || cur().type == Tok::String || cur().type == Tok::Int ||
                cur().type == Tok::Float || is_op("(") || is_op("[") || is_op("{")) &&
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

}  // namespace vorl::jinja::detail
