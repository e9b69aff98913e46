// The parser's statements: the template body, tags and assignment targets.

#include "jinja/parser.h"

namespace vorl::jinja::detail {

// Parses the whole token stream with no end tags, so a stray end tag such as a lone endif fails as
// an unknown tag. It then checks filter and test names with soft set to false. Last, it runs
// scope_missing on the top-level body with nothing bound and no outer scopes, which also marks the
// nested scopes.
Template Parser::parse_template() {
    Template t;
    t.body = subparse(nullptr);
    check_names(t.body, false);
    t.missing = scope_missing(t.body, {}, {});
    return t;
}

// A null list, as at the top level, never matches. Otherwise only a Name token whose text equals
// one of the listed tags counts, so a tag like endfor is recognised only while an enclosing body
// is waiting for it.
bool Parser::at_end_tag(const EndTags* end) const {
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

// Reads text, prints and statements until one of `end` opens a block or the tokens run out.
// DepthGuard counts each nested body against MAX_DEPTH. The pushed list lets fail_unknown_tag say
// what was expected. It is popped only on the normal return, which leaves the end tag's name as
// the current token for the caller.
Body Parser::subparse(const EndTags* end) {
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
            // The Print takes the line of the first token inside the braces. parse_tuple accepts
            // `{{ a, b }}` as a tuple and `{{ x if y else z }}` as a conditional, while empty
            // braces fail with "Expected an expression".
            Stmt s{StmtKind::Print, cur().line};
            s.expr = parse_tuple(false, true, {}, false);
            expect(Tok::VarEnd);
            body.push_back(std::move(s));
        } else if (t.type == Tok::BlockBegin) {
            next();
            // The block opener is already consumed, so an end tag is recognised by the name that
            // follows it.
            if (at_end_tag(end)) {
                m_end_stack.pop_back();
                return body;
            }
            parse_statement(body);
            expect(Tok::BlockEnd);
        } else {
            // Any other token where a body item should start fails here.
            fail("internal parser error", t.line);
        }
    }
    // Running out of tokens inside a block reports "Unexpected end of template." together with the
    // tags still awaited.
    if (end != nullptr) {
        fail_unknown_tag(nullptr, cur().line);
    }
    return body;
}

// A null name means the tokens ended. `expected` becomes true when the name is an end tag at any
// level of m_end_stack, which points to a nesting mistake. The tags quoted are always those of the
// innermost level. Example: an endfor met inside an if inside a for, with levels {endfor, else}
// then {elif, else, endif}, gives the nesting message naming elif or else or endif.
void Parser::fail_unknown_tag(const std::string* name, std::size_t line) {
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
    // The last entry of m_tag_stack is the innermost tag still being parsed, pushed by
    // parse_statement.
    if (!m_tag_stack.empty()) {
        message += fmt::format(" The innermost block that needs to be closed is {}.",
                               repr_str(m_tag_stack.back()));
    }
    fail(message, line);
}

// The body of a block up to one of `end`; leaves the end tag's name as
// the current token unless `drop` consumes it.
Body Parser::parse_statements(const EndTags& end, bool drop) {
    // A colon after the tag's header is accepted and skipped before the closing %} is required.
    if (is_op(":")) {
        next();
    }
    expect(Tok::BlockEnd);
    Body body = subparse(&end);
    if (cur().type == Tok::Eof) {
        fail_unknown_tag(nullptr, cur().line);
    }
    // Callers with several possible end tags pass false and read the name themselves with next()
    // to choose what follows.
    if (drop) {
        next();
    }
    return body;
}

// Called with the tag name as the current token. Each parse_ method below starts by consuming that
// name with next() and taking its line. Tags that would load other templates throw a FileAccess
// error rather than a syntax error.
void Parser::parse_statement(Body& body) {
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
    // Pushed so that errors raised inside this tag's body name it as the innermost open block. On
    // an unknown tag it is popped first, so the message names the enclosing block instead.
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
        // Each comma-separated expression becomes its own Print statement, so `{% print a, b %}`
        // adds two and `{% print %}` adds none.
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
        // The block's name is read and discarded. The scoped and required modifiers are skipped
        // only in that order.
        expect(Tok::Name);
        if (is_name("scoped")) {
            next();
        }
        if (is_name("required")) {
            next();
        }
        // Stored as a With statement with no assignments.
        Stmt s{StmtKind::With, line};
        s.body = parse_statements({"endblock"}, true);
        // An optional name after endblock is skipped without being compared to the block's name.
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

Stmt Parser::parse_if() {
    // Each pass reads one condition and its body up to elif, else or endif. next() then consumes
    // that tag name to choose the way on. Example: if a, elif b, else, endif gives two branches
    // and an else body, while endif alone just ends the loop.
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

Stmt Parser::parse_for() {
    Stmt s{StmtKind::For, next().line};
    // The target stops before `in`, and the iterable stops before `recursive`, so that name is
    // left for the check below. The iterable is parsed without conditional expressions, so a
    // following `if` starts the loop filter instead.
    s.target = parse_assign_target({"in"}, false);
    expect_name("in");
    s.expr = parse_tuple(false, false, {"recursive"}, false);
    if (skip_name("if")) {
        s.cond = parse_expression(true);
    }
    if (skip_name("recursive")) {
        fail("recursive loops are not supported", s.line);
    }
    // The body ends at endfor or else, and next() consumes that name. On else, the else body runs
    // to endfor.
    s.body = parse_statements({"endfor", "else"}, false);
    if (next().text != "endfor") {
        s.else_body = parse_statements({"endfor"}, true);
    }
    return s;
}

Stmt Parser::parse_set() {
    // The target may be a namespace attribute such as `ns.count`. With `=`, the value may be a
    // tuple or a conditional. Without it, this is a block set whose body is captured up to endset,
    // optionally through a filter chain such as `{% set x | upper %}`, whose first argument stays
    // null.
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

Stmt Parser::parse_with() {
    Stmt s{StmtKind::With, next().line};
    // Reads comma-separated `target = expression` pairs up to %}. Having none at all is accepted
    // and gives a plain scope.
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

Stmt Parser::parse_macro() {
    // Parameters are read as bare names with optional defaults, and a parameter without a default
    // keeps a null fallback. Once one parameter has a default, every later one needs one, so `(a,
    // b=1, c)` fails at c. A trailing comma fails because a name is required after each comma.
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
    // The macro records varargs or kwargs only when its body reads those names, nested scopes
    // included.
    Names used;
    body_loads(s.body, used);
    s.varargs = has(used, "varargs");
    s.kwargs = has(used, "kwargs");
    return s;
}

Stmt Parser::parse_filter_block() {
    // start_inline is true because the filter name follows the tag without a leading `|`. The
    // chain's innermost argument is null.
    Stmt s{StmtKind::FilterBlock, next().line};
    s.expr = parse_filter(nullptr, true);
    s.body = parse_statements({"endfilter"}, true);
    return s;
}

Target Parser::parse_assign_target(const EndTags& extra_end, bool with_namespace) {
    // The `ns.attr` form is taken only when the caller allows it and a name is directly followed
    // by a dot. Otherwise items are read with parse_primary, so `a.b` or `x[0]` end the target and
    // then fail at the caller's next expect.
    if (with_namespace && cur().type == Tok::Name && look().type == Tok::Op && look().text == ".") {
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
        // The message names the outermost expression's kind. `{% set 1 = x %}` reports const, and
        // true, false and none also parse as constants, while `a, 1` reports tuple.
        const char* kind = e->kind == ExprKind::Const   ? "const"
                           : e->kind == ExprKind::List  ? "list"
                           : e->kind == ExprKind::Dict  ? "dict"
                           : e->kind == ExprKind::Tuple ? "tuple"
                                                        : "expression";
        fail(fmt::format("can't assign to {}", repr_str(kind)), line);
    }
    return t;
}

// Names become plain targets and tuples unpack recursively, so `(a, (b, c))` works. Any other kind
// makes the whole conversion fail, leaving `t` partly filled for the caller to discard.
bool Parser::to_target(const Expr& e, Target& t) {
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

Template parse(std::string_view source) {
    // Parse errors reach the caller as thrown Error values.
    return Parser(tokenize(source)).parse_template();
}

}  // namespace vorl::jinja::detail
