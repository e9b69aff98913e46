#pragma once

// std::source_location where the compiler supports it; otherwise the same
// interface built on the compiler's __builtin_FILE family. clang 14 (used for
// the fuzzing build) lacks the builtin that libstdc++'s source_location needs.

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>

namespace vorl {
using source_location = std::source_location;
}  // namespace vorl

#else
#include <cstdint>

namespace vorl {

class source_location {
public:
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             const char* function = __builtin_FUNCTION(),
                                             std::uint_least32_t line = __builtin_LINE(),
                                             std::uint_least32_t column = __builtin_COLUMN()) {
        source_location where;
        where.m_file = file;
        where.m_function = function;
        where.m_line = line;
        where.m_column = column;
        return where;
    }

    constexpr source_location() = default;
    constexpr const char* file_name() const { return m_file; }
    constexpr const char* function_name() const { return m_function; }
    constexpr std::uint_least32_t line() const { return m_line; }
    constexpr std::uint_least32_t column() const { return m_column; }

private:
    const char* m_file = "";
    const char* m_function = "";
    std::uint_least32_t m_line = 0;
    std::uint_least32_t m_column = 0;
};

}  // namespace vorl
#endif
