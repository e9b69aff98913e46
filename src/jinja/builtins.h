#pragma once

// The filters, tests, methods and global functions templates can call, with
// the reference engine's behaviour and messages.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/object.h"

namespace vorl::jinja::detail {

using FilterFn = Obj (*)(const Obj& value, Args& args);
using TestFn = bool (*)(const Obj& value, Args& args);

// Null when there is no such filter or test.
FilterFn find_filter(std::string_view name);
TestFn find_test(std::string_view name);
inline bool has_filter(std::string_view name) {
    return find_filter(name) != nullptr;
}
inline bool has_test(std::string_view name) {
    return find_test(name) != nullptr;
}

// Calls a filter or test by name; an unknown name is a runtime error.
Obj call_filter(std::string_view name, const Obj& value, Args& args);
bool call_test(std::string_view name, const Obj& value, Args& args);

// The attribute `name` of a value: methods of texts, lists and dicts, the
// fields of `loop` and of namespaces. Undefined when the value has none.
Obj lookup_attribute(const Obj& value, std::string_view name);

// `value.name` as templates see it: the attribute, else the item.
Obj get_attribute(const Obj& value, const std::string& name);

// range(), dict(), namespace(); Undefined for any other name.
Obj find_global(std::string_view name);

// Calls a callable value.
Obj call_value(const Obj& callee, Args& args);

// Python's str.format, bound to the text `self`.
Obj str_format(const Obj& self, Args& args);

// Python's `format % args`.
std::string percent_format(const std::string& format, const Obj& args);

// Binds call arguments to parameter names as a Python function does; an
// absent optional parameter is nullopt. `function` names the callee in
// messages.
std::vector<std::optional<Obj>> bind(Args& args, std::initializer_list<const char*> names,
                                     std::size_t required, const char* function);

}  // namespace vorl::jinja::detail
