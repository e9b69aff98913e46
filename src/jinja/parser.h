#pragma once

// The template parser, a recursive descent with the reference engine's
// grammar, operator precedence and messages. Its statements are read in
// parser.cpp, its expressions in parser_expressions.cpp; what the names of a
// parsed template mean for its scopes, and the check of its filter and test
// names, are in parser_scopes.cpp.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "jinja/ast.h"
#include "jinja/builtins.h"
#include "jinja/lexer.h"

namespace vorl::jinja::detail {

// Deeper nesting of blocks or expressions than any real template needs; it
// keeps the recursive parser and renderer far from the end of the stack.
constexpr int MAX_DEPTH = 200;

// ---------------------------------------------------------- scopes and names

using Names = std::vector<std::string>;

bool has(const Names& names, const std::string& name);
// Every name read anywhere in a body, nested scopes included.
void body_loads(const Body& body, std::vector<std::string>& out);
// The names a scope (with `bound` set on entry, inside scopes that mention
// `outer`) assigns before it reads them; marks its nested scopes the same way.
Names scope_missing(Body& body, const Names& bound, const Names& outer);
// Fails for an unknown filter or test outside conditions and conditional
// branches.
void check_names(const Body& body, bool soft);

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : m_tokens(std::move(tokens)) {}

    Template parse_template();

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

    bool at_end_tag(const EndTags* end) const;
    Body subparse(const EndTags* end);
    [[noreturn]] void fail_unknown_tag(const std::string* name, std::size_t line);
    Body parse_statements(const EndTags& end, bool drop);
    void parse_statement(Body& body);
    Stmt parse_if();
    Stmt parse_for();
    Stmt parse_set();
    Stmt parse_with();
    Stmt parse_macro();
    Stmt parse_filter_block();
    Target parse_assign_target(const EndTags& extra_end, bool with_namespace);
    static bool to_target(const Expr& e, Target& t);

    // ---------------------------------------------------------- expressions

    ExprPtr deepen(ExprPtr e);
    ExprPtr make(ExprKind kind, std::size_t line);
    bool is_tuple_end(const EndTags& extra_end) const;
    ExprPtr parse_tuple(bool simplified, bool with_condexpr, const EndTags& extra_end,
                        bool explicit_parentheses);
    ExprPtr parse_expression(bool with_condexpr);
    ExprPtr parse_condexpr();
    ExprPtr binary(ExprKind kind, std::string op, ExprPtr left, ExprPtr right, std::size_t line);
    ExprPtr parse_or();
    ExprPtr parse_and();
    ExprPtr parse_not();
    ExprPtr parse_compare();
    ExprPtr parse_math1();
    ExprPtr parse_concat();
    ExprPtr parse_math2();
    ExprPtr parse_pow();
    ExprPtr parse_unary(bool with_filter);
    ExprPtr parse_primary();
    ExprPtr parse_postfix(ExprPtr node);
    ExprPtr parse_filter_expr(ExprPtr node);
    ExprPtr parse_subscript(ExprPtr node);
    ExprPtr parse_subscribed();
    void parse_call_args(Expr& e);
    ExprPtr parse_call(ExprPtr node);
    ExprPtr parse_filter(ExprPtr node, bool start_inline);
    ExprPtr parse_test(ExprPtr node);

    std::vector<Token> m_tokens;
    std::size_t m_pos = 0;
    int m_depth = 0;
    std::vector<EndTags> m_end_stack;
    std::vector<std::string> m_tag_stack;
};

}  // namespace vorl::jinja::detail
