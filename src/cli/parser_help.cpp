// Usage lines and help texts, laid out the way users of Python-style command
// lines know them: "usage: prog [-h] ...", wrapped usage continued under the
// first option, one section per kind of argument, help texts in a column.
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "cli/parser.h"

namespace vorl::cli {

namespace {

std::atomic<int> g_width_for_tests{0};

constexpr std::size_t MAX_HELP_POSITION = 24;

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) {
            text += separator;
        }
        text += part;
    }
    return text;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string metavar_of(const Argument& argument) {
    if (!argument.metavar.empty()) {
        return argument.metavar;
    }
    if (!argument.choices.empty()) {
        return "{" + join(argument.choices, ",") + "}";
    }
    if (argument.positional()) {
        return argument.dest;
    }
    std::string upper = argument.dest;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper;
}

}  // namespace

std::string format_values(const Argument& argument) {
    std::string metavar = metavar_of(argument);
    switch (argument.nargs) {
        case Nargs::One:
            return metavar;
        case Nargs::Optional:
            return "[" + metavar + "]";
        case Nargs::ZeroOrMore:
            return "[" + metavar + " ...]";
        case Nargs::OneOrMore:
            return metavar + " [" + metavar + " ...]";
    }
    return metavar;
}

namespace {

std::string invocation(const Argument& argument) {
    if (argument.positional()) {
        return metavar_of(argument);
    }
    if (argument.kind != ArgKind::Store) {
        return join(argument.option_strings, ", ");
    }
    std::vector<std::string> parts;
    for (const std::string& option_string : argument.option_strings) {
        parts.push_back(option_string + " " + format_values(argument));
    }
    return join(parts, ", ");
}

std::string fill(std::string_view text, std::size_t width, const std::string& indent) {
    std::string out;
    for (const std::string& line : wrap_text(text, width - std::min(width, indent.size()))) {
        out += indent + line + "\n";
    }
    return out;
}

}  // namespace

std::vector<std::string> wrap_text(std::string_view text, std::size_t width) {
    width = std::max<std::size_t>(width, 1);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
            ++i;
        }
        std::size_t start = i;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) == 0) {
            ++i;
        }
        if (i > start) {
            words.emplace_back(text.substr(start, i - start));
        }
    }
    std::vector<std::string> lines;
    std::string line;
    for (std::string word : words) {
        while (true) {
            std::size_t needed = line.empty() ? word.size() : line.size() + 1 + word.size();
            if (needed <= width) {
                line += line.empty() ? word : " " + word;
                break;
            }
            if (word.size() > width) {
                // Too long for any line: fill the current line with its head.
                std::size_t room = line.empty() ? width : width - std::min(width, line.size() + 1);
                if (room == 0) {
                    lines.push_back(line);
                    line.clear();
                    continue;
                }
                line += (line.empty() ? "" : " ") + word.substr(0, room);
                word = word.substr(room);
                lines.push_back(line);
                line.clear();
                continue;
            }
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

int Parser::help_width() {
    if (int forced = g_width_for_tests.load(); forced > 0) {
        return forced;
    }
    int columns = 0;
    if (const char* env = std::getenv("COLUMNS"); env != nullptr) {
        columns = std::atoi(env);
    }
    if (columns <= 0) {
        winsize size{};
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
            columns = size.ws_col;
        }
    }
    if (columns <= 0) {
        columns = 80;
    }
    return std::max(columns - 2, 11);
}

void Parser::set_help_width_for_tests(int width) {
    g_width_for_tests.store(width);
}

std::string Parser::format_usage() const {
    const std::string prefix = "usage: ";
    std::vector<std::string> optionals;
    std::vector<std::string> positionals;
    for (const Argument& argument : m_arguments) {
        if (argument.hidden) {
            continue;
        }
        if (argument.positional()) {
            positionals.push_back(format_values(argument));
        } else if (argument.kind == ArgKind::Store) {
            optionals.push_back("[" + argument.option_strings.front() + " " +
                                format_values(argument) + "]");
        } else {
            optionals.push_back("[" + argument.option_strings.front() + "]");
        }
    }
    if (!m_subcommands.empty()) {
        positionals.push_back(m_subcommand_metavar);
        positionals.push_back("...");
    }
    std::vector<std::string> all = {m_prog};
    all.insert(all.end(), optionals.begin(), optionals.end());
    all.insert(all.end(), positionals.begin(), positionals.end());
    std::string usage = join(all, " ");
    const std::size_t text_width = static_cast<std::size_t>(help_width());
    if (prefix.size() + usage.size() <= text_width) {
        return prefix + usage + "\n";
    }

    // Too long: continue the parts on lines indented under the first option.
    auto get_lines = [text_width](const std::vector<std::string>& parts, const std::string& indent,
                                  bool first_after_prefix) {
        std::vector<std::string> lines;
        std::vector<std::string> line;
        std::size_t line_length =
            first_after_prefix ? std::string("usage: ").size() - 1 : indent.size() - 1;
        for (const std::string& part : parts) {
            if (line_length + 1 + part.size() > text_width && !line.empty()) {
                lines.push_back(indent + join(line, " "));
                line.clear();
                line_length = indent.size() - 1;
            }
            line.push_back(part);
            line_length += part.size() + 1;
        }
        if (!line.empty()) {
            lines.push_back(indent + join(line, " "));
        }
        if (first_after_prefix && !lines.empty()) {
            lines.front() = lines.front().substr(indent.size());
        }
        return lines;
    };
    std::vector<std::string> lines;
    if (static_cast<double>(prefix.size() + m_prog.size()) <= 0.75 * double(text_width)) {
        std::string indent(prefix.size() + m_prog.size() + 1, ' ');
        std::vector<std::string> first = {m_prog};
        if (!optionals.empty()) {
            first.insert(first.end(), optionals.begin(), optionals.end());
            lines = get_lines(first, indent, true);
            std::vector<std::string> more = get_lines(positionals, indent, false);
            lines.insert(lines.end(), more.begin(), more.end());
        } else {
            first.insert(first.end(), positionals.begin(), positionals.end());
            lines = get_lines(first, indent, true);
        }
    } else {
        std::string indent(prefix.size(), ' ');
        std::vector<std::string> parts = optionals;
        parts.insert(parts.end(), positionals.begin(), positionals.end());
        lines = get_lines(parts, indent, false);
        if (lines.size() > 1) {
            lines = get_lines(optionals, indent, false);
            std::vector<std::string> more = get_lines(positionals, indent, false);
            lines.insert(lines.end(), more.begin(), more.end());
        }
        lines.insert(lines.begin(), m_prog);
    }
    return prefix + join(lines, "\n") + "\n";
}

std::string Parser::format_help() const {
    const std::size_t width = static_cast<std::size_t>(help_width());
    const std::size_t max_help_position =
        std::min(MAX_HELP_POSITION, std::max<std::size_t>(width > 20 ? width - 20 : 0, 4));

    // The column where help texts start depends on the longest invocation.
    std::size_t longest = 0;
    for (const Argument& argument : m_arguments) {
        if (!argument.hidden) {
            longest = std::max(longest, invocation(argument).size() + 2);
        }
    }
    auto subcommand_invocation = [](const Subcommand& subcommand) {
        return subcommand.aliases.empty()
                   ? subcommand.name
                   : subcommand.name + " (" + join(subcommand.aliases, ", ") + ")";
    };
    if (!m_subcommands.empty()) {
        longest = std::max(longest, m_subcommand_metavar.size() + 2);
        for (const Subcommand& subcommand : m_subcommands) {
            longest = std::max(longest, subcommand_invocation(subcommand).size() + 2);
        }
    }
    const std::size_t help_position = std::min(longest + 2, max_help_position);
    const std::size_t help_width =
        std::max<std::size_t>(width - std::min(width, help_position), 11);

    auto item = [&](std::size_t indent, const std::string& header, const std::string& help) {
        std::string out(indent, ' ');
        const std::size_t header_width = help_position - std::min(help_position, indent + 2);
        std::vector<std::string> help_lines =
            m_raw_help ? split_lines(help) : wrap_text(help, help_width);
        if (help_lines.empty()) {
            return out + header + "\n";
        }
        if (header.size() <= header_width) {
            out += header + std::string(header_width - header.size() + 2, ' ');
        } else {
            out += header + "\n" + std::string(help_position, ' ');
        }
        out += help_lines.front() + "\n";
        for (std::size_t i = 1; i < help_lines.size(); ++i) {
            out += std::string(help_position, ' ') + help_lines[i] + "\n";
        }
        return out;
    };
    auto text_block = [&](const std::string& text) {
        if (text.empty()) {
            return std::string();
        }
        if (m_raw_help) {
            std::string out = text;
            if (!out.ends_with('\n')) {
                out += '\n';
            }
            return out + "\n";
        }
        return fill(text, width, "") + "\n";
    };

    std::string help = format_usage() + "\n";
    help += text_block(m_description);
    std::string positional_items;
    std::string option_items;
    for (const Argument& argument : m_arguments) {
        if (argument.hidden) {
            continue;
        }
        (argument.positional() ? positional_items : option_items) +=
            item(2, invocation(argument), argument.help);
    }
    if (!positional_items.empty()) {
        help += "positional arguments:\n" + positional_items + "\n";
    }
    if (!option_items.empty()) {
        help += "options:\n" + option_items + "\n";
    }
    if (!m_subcommands.empty()) {
        help += (m_subcommand_title.empty() ? std::string("subcommands") : m_subcommand_title) +
                ":\n" + item(2, m_subcommand_metavar, "");
        for (const Subcommand& subcommand : m_subcommands) {
            help += item(4, subcommand_invocation(subcommand), subcommand.help);
        }
        help += "\n";
    }
    help += text_block(m_epilog);
    while (help.ends_with("\n\n")) {
        help.pop_back();
    }
    return help;
}

}  // namespace vorl::cli
