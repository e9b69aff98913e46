// Reads one JSON text per line on standard input, splits it with shell_split
// and writes one JSON line per input: {"words": [...]} or {"error": "..."}.
#include <cstdio>
#include <iostream>
#include <string>

#include "support/shellsplit.h"
#include "support/value.h"

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        vorl::Value result = vorl::Value::object();
        try {
            result["words"] = vorl::shell_split(vorl::Value::parse(line).get<std::string>());
        } catch (const vorl::ShellSplitError& e) {
            result["error"] = e.what();
        }
        std::string out = result.dump(-1, ' ', true) + "\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    return 0;
}
