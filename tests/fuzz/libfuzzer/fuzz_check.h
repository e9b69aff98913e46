#pragma once

// What every libFuzzer target here shares: a failed property aborts with the
// input's story on standard error, so libFuzzer keeps the input as a crash.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support/value.h"

namespace vorl::fuzz {

[[noreturn]] inline void property_failed(std::string_view what, std::string_view detail = {}) {
    std::fprintf(stderr, "property failed: %.*s\n%.*s\n", static_cast<int>(what.size()),
                 what.data(), static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// Equality of two values where NaN equals NaN (a document may hold `.nan`,
// and NaN compares unequal to itself).
inline bool same_value(const Value& a, const Value& b) {
    if (a.is_number_float() && b.is_number_float()) {
        const double x = a.get<double>();
        const double y = b.get<double>();
        return (std::isnan(x) && std::isnan(y)) || x == y;
    }
    if (a.type() != b.type() || a.size() != b.size()) {
        return false;
    }
    if (a.is_object()) {
        auto left = a.begin();
        auto right = b.begin();
        for (; left != a.end(); ++left, ++right) {
            if (left.key() != right.key() || !same_value(left.value(), right.value())) {
                return false;
            }
        }
        return true;
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_value(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

}  // namespace vorl::fuzz
