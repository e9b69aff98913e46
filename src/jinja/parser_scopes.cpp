// What the names of a parsed template mean: the names each scope starts as
// undefined, and the compile-time check of filter and test names.

#include "jinja/parser.h"

namespace vorl::jinja::detail {

// A scope (the template, a loop body, a with, set or filter block)
// starts a name it assigns as undefined when neither the scope itself
// read it before (in source order) nor any enclosing scope mentions it;
// otherwise the name starts with the value from outside. That is how the
// reference engine compiles scopes, and nested scopes see the result.

bool has(const Names& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

namespace {

void loads(const Expr* e, Names& out) {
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

}  // namespace

void body_loads(const Body& body, std::vector<std::string>& out) {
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

namespace {

void target_names(const Target& t, Names& out) {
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
void scope_refs(const Body& body, Names& refs) {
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

}  // namespace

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

// ---------------------------------------------------------- names

namespace {

// The truth of an expression made of literals only, as far as the
// reference engine's compile-time folding goes; nullopt otherwise.
std::optional<bool> constant_truth(const Expr& e) {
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
        throw Error(Error::Kind::Assertion, fmt::format("No filter named {}.", repr_str(e->name)),
                    e->line);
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

}  // namespace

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

}  // namespace vorl::jinja::detail
