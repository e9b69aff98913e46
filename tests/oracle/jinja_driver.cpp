// Renders the cases of a JSON file with our template engine and prints the
// results as JSON, for jinja_oracle.py to compare with the reference engine.
//
//   jinja_driver CASES.json  -> JSON array, one result per case:
//     {"out": TEXT} or {"error": KIND, "message": TEXT, "line": N}
// Each case is {"template": TEXT, "vars": MAPPING}.

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "jinja/jinja.h"

namespace {

const char* kind_name(vorl::jinja::Error::Kind kind) {
    using K = vorl::jinja::Error::Kind;
    switch (kind) {
        case K::Syntax:
            return "syntax";
        case K::Assertion:
            return "assertion";
        case K::Runtime:
            return "runtime";
        case K::Undefined:
            return "undefined";
        case K::Type:
            return "type";
        case K::Value:
            return "value";
        case K::ZeroDivision:
            return "zerodivision";
        case K::Overflow:
            return "overflow";
        case K::Limit:
            return "limit";
        case K::FileAccess:
            return "fileaccess";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: jinja_driver CASES.json\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    vorl::Value cases = vorl::Value::parse(in);
    nlohmann::json results = nlohmann::json::array();
    for (const vorl::Value& c : cases) {
        try {
            std::string out =
                vorl::jinja::render(c.at("template").get<std::string>(), c.at("vars"));
            results.push_back({{"out", out}});
        } catch (const vorl::jinja::Error& e) {
            results.push_back(
                {{"error", kind_name(e.kind())}, {"message", e.message()}, {"line", e.line()}});
        }
    }
    std::cout << results.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
}
