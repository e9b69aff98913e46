#pragma once

// The filters, one file for each kind: filters_text.cpp, filters_number.cpp,
// filters_seq.cpp and filters_json.cpp; filters.cpp names them in its table
// and holds the argument helpers they share.

#include <optional>
#include <string>
#include <vector>

#include "jinja/builtins.h"

namespace vorl::jinja::detail {

using Bound = std::vector<std::optional<Obj>>;

Obj arg_or(const std::optional<Obj>& arg, Obj fallback);

std::int64_t int_arg(const std::optional<Obj>& arg, std::int64_t fallback, const char* what);

std::string str_arg(const std::optional<Obj>& arg, const char* fallback);

std::string soft_str(const Obj& value);

// Sort and comparison key: texts compare without case unless asked.
Obj ignore_case(const Obj& value, bool case_sensitive);

// The item found by a dotted attribute path such as "address.city" or "0".
Obj attr_path(const Obj& item, const Obj& attribute, const std::optional<Obj>& fallback);

Obj as_list(Seq items);

// On texts.
Obj f_default(const Obj& value, Args& args);
Obj f_lower(const Obj& value, Args& args);
Obj f_upper(const Obj& value, Args& args);
Obj f_capitalize(const Obj& value, Args& args);
Obj f_title(const Obj& value, Args& args);
Obj f_replace(const Obj& value, Args& args);
Obj f_trim(const Obj& value, Args& args);
Obj f_string(const Obj& value, Args& args);
Obj f_indent(const Obj& value, Args& args);
Obj f_center(const Obj& value, Args& args);
Obj f_truncate(const Obj& value, Args& args);
Obj f_wordcount(const Obj& value, Args& args);
Obj f_format(const Obj& value, Args& args);
Obj f_escape(const Obj& value, Args& args);
Obj f_safe(const Obj& value, Args& args);

// On numbers.
Obj f_int(const Obj& value, Args& args);
Obj f_float(const Obj& value, Args& args);
Obj f_round(const Obj& value, Args& args);
Obj f_abs(const Obj& value, Args& args);

// On sequences and mappings.
Obj f_join(const Obj& value, Args& args);
Obj f_length(const Obj& value, Args& args);
Obj f_first(const Obj& value, Args& args);
Obj f_last(const Obj& value, Args& args);
Obj f_list(const Obj& value, Args& args);
Obj f_sort(const Obj& value, Args& args);
Obj f_unique(const Obj& value, Args& args);
Obj f_reverse(const Obj& value, Args& args);
Obj f_min(const Obj& value, Args& args);
Obj f_max(const Obj& value, Args& args);
Obj f_sum(const Obj& value, Args& args);
Obj f_items(const Obj& value, Args& args);
Obj f_dictsort(const Obj& value, Args& args);
Obj f_map(const Obj& value, Args& args);
Obj f_select(const Obj& value, Args& args);
Obj f_reject(const Obj& value, Args& args);
Obj f_selectattr(const Obj& value, Args& args);
Obj f_rejectattr(const Obj& value, Args& args);
Obj f_batch(const Obj& value, Args& args);
Obj f_slice(const Obj& value, Args& args);
Obj f_attr(const Obj& value, Args& args);
Obj f_groupby(const Obj& value, Args& args);

// JSON.
Obj f_tojson(const Obj& value, Args& args);

}  // namespace vorl::jinja::detail
