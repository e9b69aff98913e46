// Answers semver_oracle.py: for each line of standard input, a JSON list of
// version texts, prints one JSON line {"valid": [...], "highest": index or
// null}.

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/semver.h"

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        nlohmann::json texts = nlohmann::json::parse(line);
        std::vector<std::string> versions = texts.get<std::vector<std::string>>();
        std::vector<std::size_t> invalid;
        std::optional<std::size_t> highest = vorl::semver::highest(versions, &invalid);
        nlohmann::json valid = nlohmann::json::array();
        for (std::size_t i = 0, bad = 0; i < versions.size(); ++i) {
            bool is_invalid = bad < invalid.size() && invalid[bad] == i;
            bad += is_invalid ? 1 : 0;
            valid.push_back(!is_invalid);
        }
        nlohmann::json answer{{"valid", valid},
                              {"highest", highest ? nlohmann::json(*highest) : nlohmann::json()}};
        std::cout << answer.dump() << '\n';
    }
    return 0;
}
