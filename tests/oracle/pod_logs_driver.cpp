// Reads a JSON list of log blocks on standard input and prints the list of
// PodLogs::parse_str results, for tests/oracle/pod_logs_oracle.py.
#include <iostream>
#include <iterator>
#include <string>

#include "logging/pod_logs.h"
#include "support/value.h"

int main() {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    vorl::Value blocks = vorl::Value::parse(input);
    vorl::Value out = vorl::Value::array();
    for (const vorl::Value& block : blocks) {
        vorl::Value results = vorl::Value::array();
        for (const auto& r : vorl::PodLogs::parse_str(block.get<std::string>())) {
            results.push_back({r.level, r.console, r.file});
        }
        out.push_back(std::move(results));
    }
    std::string text = out.dump();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}
