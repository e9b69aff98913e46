// parse_str: the rules that give each pod log line its level and its console
// and file texts.
//
// The rules are regular expressions with the semantics of Python's `re.search`
// on text: PCRE2 in UTF mode with Unicode properties (so \d and \w are the
// Unicode classes, as in Python), `.` stopping only at a line feed, and `\s`
// spelt out as the exact set of characters Python's str patterns call white
// space (PCRE2's own \s lacks U+001C..U+001F). Lines reach the matcher as
// valid UTF-8: the follower replaces malformed bytes first.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <array>
#include <stdexcept>

#include "logging/pod_logs.h"
#include "support/utf8.h"

namespace vorl {

namespace {

// Python's \s for str patterns.
#define PY_SPACE                                                                          \
    "[\\t\\n\\x0b\\x0c\\r\\x1c-\\x1f \\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}" \
    "\\x{2029}\\x{202f}\\x{205f}\\x{3000}]"

constexpr const char* ANSI_ESCAPE = R"(\x1B(?:[@-Z\\-_]|\[[0-?]*[ -/]*[@-~]))";
constexpr const char* DEPLOY_TOOL_LINE = "(.*?Z) (.*?Z) ([A-Z]{3})" PY_SPACE "+(.*)";
constexpr const char* LEVEL_WORD_LINE = "(.*Z) ([A-Z]+):* (.*)";
constexpr const char* DATE_START = R"((^\d{4}\-\d{2}\-\d{2}.*Z) )";
constexpr const char* LEVEL_KEY = R"((?i:level=)(\w+))";
constexpr const char* MSG_KEY = R"re(msg="(.+?)")re";
constexpr const char* ERROR_KEY = R"re(error="(.*)")re";

class Pattern {
public:
    explicit Pattern(const char* pattern) {
        pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
        pcre2_set_newline(context, PCRE2_NEWLINE_LF);
        int error = 0;
        PCRE2_SIZE offset = 0;
        m_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                               PCRE2_UTF | PCRE2_UCP, &error, &offset, context);
        pcre2_compile_context_free(context);
        if (m_code == nullptr) {
            std::array<PCRE2_UCHAR, 256> text{};
            pcre2_get_error_message(error, text.data(), text.size());
            throw std::logic_error(fmt::format("Bad pattern {} at {}: {}", pattern, offset,
                                               reinterpret_cast<const char*>(text.data())));
        }
        pcre2_jit_compile(m_code, PCRE2_JIT_COMPLETE);  // without JIT it still works
    }
    ~Pattern() { pcre2_code_free(m_code); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    const pcre2_code* code() const { return m_code; }

private:
    pcre2_code* m_code = nullptr;
};

struct Patterns {
    Pattern ansi{ANSI_ESCAPE};
    Pattern deploy{DEPLOY_TOOL_LINE};
    Pattern level_word{LEVEL_WORD_LINE};
    Pattern date{DATE_START};
    Pattern level_key{LEVEL_KEY};
    Pattern msg_key{MSG_KEY};
    Pattern error_key{ERROR_KEY};
};

const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

// Per-thread match state: followers parse concurrently.
class Matcher {
public:
    Matcher()
        : m_data(pcre2_match_data_create(8, nullptr)),
          m_stack(pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr)),
          m_context(pcre2_match_context_create(nullptr)) {
        pcre2_jit_stack_assign(m_context, nullptr, m_stack);
    }
    ~Matcher() {
        pcre2_match_context_free(m_context);
        pcre2_jit_stack_free(m_stack);
        pcre2_match_data_free(m_data);
    }
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    // re.search from `start`. A match that runs into the engine's limits (a
    // pathological line) counts as no match.
    bool search(const Pattern& pattern, std::string_view subject, std::size_t start = 0) {
        m_subject = subject;
        int rc = pcre2_match(pattern.code(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), start, PCRE2_NO_UTF_CHECK, m_data, m_context);
        return rc > 0;
    }

    std::string_view group(int n) const {
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(m_data);
        if (ovector[2 * n] == PCRE2_UNSET) {
            return {};
        }
        return m_subject.substr(ovector[2 * n], ovector[2 * n + 1] - ovector[2 * n]);
    }
    std::size_t begin(int n) const { return pcre2_get_ovector_pointer(m_data)[2 * n]; }
    std::size_t end(int n) const { return pcre2_get_ovector_pointer(m_data)[2 * n + 1]; }

private:
    std::string_view m_subject;
    pcre2_match_data* m_data;
    pcre2_jit_stack* m_stack;
    pcre2_match_context* m_context;
};

Matcher& matcher() {
    thread_local Matcher instance;
    return instance;
}

std::string remove_ansi_escapes(std::string_view line, Matcher& m, const Pattern& ansi) {
    std::string out;
    std::size_t position = 0;
    while (position <= line.size() && m.search(ansi, line, position)) {
        out.append(line.substr(position, m.begin(0) - position));
        position = m.end(0);
    }
    out.append(line.substr(std::min(position, line.size())));
    return out;
}

// True when "Z " followed by a capital occurs at or after `from`.
bool has_z_before_capital(std::string_view line, std::size_t from) {
    while (from != std::string_view::npos && from + 2 < line.size()) {
        char next = line[from + 2];
        if (next >= 'A' && next <= 'Z') {
            return true;
        }
        from = line.find("Z ", from + 1);
    }
    return false;
}

std::string upper_ascii(std::string_view word) {
    std::string out(word);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

}  // namespace

std::vector<PodLogs::ParseResult> PodLogs::parse_str(std::string_view block) {
    const Patterns& p = patterns();
    Matcher& m = matcher();
    std::vector<ParseResult> results;
    std::string time;
    std::string message;
    std::string level;

    std::size_t line_start = 0;
    while (true) {
        std::size_t line_end = block.find('\n', line_start);
        std::string_view raw =
            block.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                        : line_end - line_start);
        std::string cleaned;
        std::string_view line = raw;
        if (raw.find('\x1b') != std::string_view::npos) {
            cleaned = remove_ansi_escapes(raw, m, p.ansi);
            line = cleaned;
        }

        // Cheap necessary conditions first: a deployment-tool line holds "Z "
        // twice, a line with a level word holds "Z " before a capital. Most
        // lines fail one of them and skip that pattern's backtracking search.
        const std::size_t first_z = line.find("Z ");
        const bool may_be_deploy = first_z != std::string_view::npos &&
                                   line.find("Z ", first_z + 2) != std::string_view::npos;
        if (may_be_deploy && m.search(p.deploy, line)) {
            time = m.group(1);
            message = m.group(4);
            level = m.group(3) == "ERR" ? "ERROR" : "DEBUG";
            if (level == "ERROR") {
                std::string current = message;
                if (m.search(p.error_key, current)) {
                    message = m.group(1);
                }
            }
            results.push_back({level, message, fmt::format("{} {} {}", time, level, message)});
        } else if (has_z_before_capital(line, first_z) && m.search(p.level_word, line)) {
            results.push_back({std::string(m.group(2)), std::string(m.group(3)),
                               fmt::format("{} {} {}", m.group(1), m.group(2), m.group(3))});
        } else {
            if (m.search(p.date, line)) {
                time = m.group(1);
            }
            level = "DEBUG";
            if (m.search(p.level_key, line)) {
                level = upper_ascii(m.group(1));
                if (level == "INFO") {
                    level = "DEBUG";
                }
            }
            if (m.search(p.msg_key, line)) {
                message = m.group(1);
                results.push_back({level, message, fmt::format("{} {} {}", time, level, message)});
            } else {
                results.push_back({level, std::string(line), std::string(line)});
            }
        }

        if (line_end == std::string_view::npos) {
            break;
        }
        line_start = line_end + 1;
    }
    return results;
}

}  // namespace vorl
