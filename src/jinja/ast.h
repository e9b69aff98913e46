#pragma once

// The parsed form of a template: statements holding expressions.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jinja/object.h"

namespace vorl::jinja::detail {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

enum class ExprKind : std::uint8_t {
    Const,    // value
    Name,     // name
    GetAttr,  // args[0].name
    GetItem,  // args[0][args[1]]
    Slice,    // args[0][args[1]:args[2]:args[3]] (null parts absent)
    List,     // args
    Tuple,    // args
    Dict,     // args: key, value, key, value...
    Neg,
    Pos,
    Not,
    Binary,  // args[0] name args[1], name one of + - * / // % ** ~
    And,
    Or,
    Compare,   // args[0] ops[0] args[1] ops[1] args[2]...
    CondExpr,  // args[1] if args[0] else args[2] (args[2] may be null)
    Filter,    // name(args[0], args[1..], kwargs)
    Test,      // args[0] is name(args[1..], kwargs)
    Call,      // args[0](args[1..], kwargs)
};

struct Expr {
    ExprKind kind;
    std::size_t line;
    int depth = 1;  // of the tree below, bounded while parsing
    std::string name;
    Obj value;
    std::vector<ExprPtr> args;
    std::vector<std::pair<std::string, ExprPtr>> kwargs;
    std::vector<std::string> ops;
};

struct Stmt;
using Body = std::vector<Stmt>;

// An assignment target: a name, `ns.attr`, or names to unpack (nested).
struct Target {
    std::string name;
    std::string attr;            // set for `ns.attr`
    std::vector<Target> unpack;  // non-empty for a tuple of targets
    bool is_tuple = false;
};

enum class StmtKind : std::uint8_t {
    Text,
    Print,
    If,
    For,
    Set,
    SetBlock,
    With,
    FilterBlock,
    Macro,  // target.name, parameters and defaults in assigns
};

struct Stmt {
    Stmt(StmtKind k, std::size_t l) : kind(k), line(l) {}

    StmtKind kind;
    std::size_t line;
    std::string text;  // Text
    ExprPtr expr;      // Print, Set, For (iterable), FilterBlock (filter chain)
    ExprPtr cond;      // For: the `if` filter
    Target target;     // Set, SetBlock, For
    std::vector<std::pair<ExprPtr, Body>> branches;   // If: conditions and bodies
    Body body;                                        // For, SetBlock, With, FilterBlock
    Body else_body;                                   // If, For
    std::vector<std::pair<Target, ExprPtr>> assigns;  // With
    // Names the body's own scope assigns before it reads them: they start
    // out undefined there rather than showing an outer value to nested
    // scopes, as in the reference engine (For, With, SetBlock, FilterBlock).
    std::vector<std::string> missing;
    std::vector<std::string> else_missing;  // For: the scope of the else body
    bool varargs = false;                   // Macro: the body reads `varargs`
    bool kwargs = false;                    // Macro: the body reads `kwargs`
};

struct Template {
    Body body;
    std::vector<std::string> missing;  // as Stmt::missing, for the top level
};

// Parses a whole template; throws jinja::Error.
Template parse(std::string_view source);

}  // namespace vorl::jinja::detail
