/*
 * Splits a command string into words in one pass over its bytes, and quotes a word so that it
 * splits back. shell_split builds one word at a time and keeps a flag that says the word has
 * started. Plain characters, escapes and both quote styles all append to that same word. Only an
 * unquoted separator, or the end of the text, pushes the word onto the list.
 */
#include "support/shellsplit.h"

namespace vorl {

namespace {

bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::vector<std::string> shell_split(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    // A word exists once any piece of it was seen, even an empty quoted one.
    bool in_word = false;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        char c = text[i];
        if (is_separator(c)) {
            if (in_word) {
                words.push_back(std::move(word));
                // A moved-from string has an unspecified value, so it is cleared here to make sure
                // the next word starts empty.
                word.clear();
                in_word = false;
            }
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= n) {
                throw ShellSplitError("No escaped character");
            }
            word += text[i + 1];
            in_word = true;
            i += 2;
        } else if (c == '\'') {
            // Single quotes take no escapes: 'a\b' gives a\b. For '' the substring is empty, but
            // in_word still records an empty word.
            std::size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos) {
                throw ShellSplitError("No closing quotation");
            }
            word.append(text.substr(i + 1, close - i - 1));
            in_word = true;
            i = close + 1;
        } else if (c == '"') {
            ++i;
            for (;;) {
                if (i >= n) {
                    throw ShellSplitError("No closing quotation");
                }
                char q = text[i];
                if (q == '"') {
                    ++i;
                    break;
                }
                if (q == '\\') {
                    if (i + 1 >= n) {
                        throw ShellSplitError("No escaped character");
                    }
                    char next = text[i + 1];
                    // Inside double quotes, backslash-n stays as the two characters \n, while
                    // backslash-quote becomes a lone quote.
                    if (next != '"' && next != '\\') {
                        word += '\\';
                    }
                    word += next;
                    i += 2;
                } else {
                    word += q;
                    ++i;
                }
            }
            // This is set after the loop so that "" on its own still yields an empty word.
            in_word = true;
        } else {
            word += c;
            in_word = true;
            ++i;
        }
    }
    if (in_word) {
        words.push_back(std::move(word));
    }
    return words;
}

std::string shell_quote(std::string_view word) {
    constexpr std::string_view SAFE =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@%+=:,./-_";
    // An empty word is quoted as '', because unquoted it would split into no word at all.
    if (!word.empty() && word.find_first_not_of(SAFE) == std::string_view::npos) {
        return std::string(word);
    }
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            // Each inner quote closes the single-quoted run, adds a double-quoted quote and
            // reopens the run, so it's becomes 'it'"'"'s'.
            quoted += "'\"'\"'";
        } else {
            quoted += c;
        }
    }
    quoted += "'";
    return quoted;
}

}  // namespace vorl
