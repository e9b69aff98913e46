// Oracle driver for the YAML writer and reader: reads the corpus that
// yaml_corpus.py made with the reference dumper, writes every value with our
// emitter under each setting, and compares byte for byte; then reads both
// texts back with our reader and compares with the value.
//
// Usage: yaml_oracle CORPUS.json

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "yaml/json.h"
#include "yaml/yaml.h"

using vorl::Value;

namespace {

// One emitter configuration; name is the key under a case's "dumps" that holds the reference text
// for it.
struct Setting {
    const char* name;
    bool sort_keys;
    int indent;
};

// Sorted and unsorted keys, each at indent 2 and 4; every case is dumped under all four.
constexpr Setting SETTINGS[] = {
    {"s2", true, 2}, {"s4", true, 4}, {"u2", false, 2}, {"u4", false, 4}};

// JSON cannot hold NaN or infinities; the corpus writes them as
// {"$float": ".nan"} and so on.
Value from_corpus(const Value& v) {
    // Only an object whose sole key is "$float" is a marker; its text is read as a YAML plain
    // scalar, so ".nan" becomes NaN. Other objects and arrays are rebuilt member by member, and
    // scalars are returned as they are.
    if (v.is_object()) {
        if (v.size() == 1 && v.contains("$float")) {
            return vorl::yaml::plain_scalar_value(v["$float"].get<std::string>());
        }
        Value out = Value::object();
        for (const auto& [key, child] : v.items()) {
            out[key] = from_corpus(child);
        }
        return out;
    }
    if (v.is_array()) {
        Value out = Value::array();
        for (const auto& child : v) {
            out.push_back(from_corpus(child));
        }
        return out;
    }
    return v;
}

// Equality that ignores key order (a sorted dump reorders keys) and takes
// NaN as equal to itself.
bool same(const Value& a, const Value& b) {
    // Checked first because NaN compares unequal to itself, which would fail the a == b test
    // below.
    if (a.is_number_float() && b.is_number_float() && std::isnan(a.get<double>()) &&
        std::isnan(b.get<double>())) {
        return true;
    }
    // An integer never matches a float, so a 1 that reads back as 1.0 counts as a failure.
    if (a.is_number() && b.is_number()) {
        return a.is_number_float() == b.is_number_float() && a == b;
    }
    if (a.type() != b.type()) {
        return false;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) {
            return false;
        }
        // Keys are looked up in b rather than walked in step, so a sorted dump that reordered them
        // still matches; equal sizes rule out extra keys in b.
        for (const auto& [key, child] : a.items()) {
            auto it = b.find(key);
            if (it == b.end() || !same(child, *it)) {
                return false;
            }
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

// Reads the whole file in 64 KiB chunks; a file that cannot be opened gives empty text.
std::string read_file(const char* path) {
    std::string text;
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        return text;
    }
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
    }
    std::fclose(f);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: yaml_oracle CORPUS.json\n");
        return 2;
    }
    Value corpus = vorl::json::parse(read_file(argv[1]));
    int failures = 0;
    std::size_t compared = 0;
    // Every failure is counted but only the first 20 are printed, so the final total can exceed
    // the reports shown.
    auto report = [&](std::string message) {
        if (++failures <= 20) {
            std::fputs(message.c_str(), stdout);
        }
    };
    // Tagged scalars read back as the marker objects they were written from.
    vorl::yaml::LoadOptions options;
    // Applies only to string nodes, which become tagged_scalar values; for any other node the
    // handler returns nullopt and leaves the outcome to the loader.
    options.tag_handler = [](std::string_view tag, const Value& node) -> std::optional<Value> {
        if (!node.is_string()) {
            return std::nullopt;
        }
        return vorl::yaml::tagged_scalar(tag, node.get<std::string>());
    };
    std::size_t index = 0;
    for (const Value& c : corpus["cases"]) {
        Value value = from_corpus(c["value"]);
        for (const Setting& s : SETTINGS) {
            const std::string& expected = c["dumps"][s.name].get_ref<const std::string&>();
            std::string ours;
            try {
                ours = vorl::yaml::dump(value, {.indent = s.indent, .sort_keys = s.sort_keys});
            } catch (const std::exception& e) {
                report(fmt::format("case {} [{}]: dump failed: {}\n", index, s.name, e.what()));
                // A dump that throws counts as a failure and skips both the byte comparison and
                // the read-back for this setting.
                continue;
            }
            ++compared;
            if (ours != expected) {
                report(
                    fmt::format("case {} [{}]: output differs\n  value:    {}\n  expected: {}\n"
                                "  ours:     {}\n",
                                index, s.name, vorl::json::dump(c["value"]),
                                vorl::json::dump(Value(expected)), vorl::json::dump(Value(ours))));
            }
            // Both the reference text and ours are read back, so a reader fault shows even when
            // our emitter matches the reference exactly.
            for (const std::string* text : {&expected, static_cast<const std::string*>(&ours)}) {
                try {
                    Value back = vorl::yaml::load(*text, options);
                    if (!same(back, value)) {
                        report(fmt::format(
                            "case {} [{}]: reads back differently\n  text: {}\n"
                            "  read: {}\n",
                            index, s.name, vorl::json::dump(Value(*text)), vorl::json::dump(back)));
                    }
                } catch (const std::exception& e) {
                    report(fmt::format("case {} [{}]: cannot read back: {}\n  text: {}\n", index,
                                       s.name, e.what(), vorl::json::dump(Value(*text))));
                }
            }
        }
        ++index;
    }
    std::size_t typed = 0;
    // Each typing case is a document whose value under key "v" must match the expected value.
    for (const Value& c : corpus["typing"]) {
        const std::string& doc = c["doc"].get_ref<const std::string&>();
        Value expected = from_corpus(c["value"]);
        ++typed;
        try {
            Value read = vorl::yaml::load(doc);
            if (!same(read["v"], expected)) {
                report(fmt::format("typing: {} reads as {}, expected {}\n",
                                   vorl::json::dump(Value(doc)), vorl::json::dump(read["v"]),
                                   vorl::json::dump(expected)));
            }
        } catch (const std::exception& e) {
            report(fmt::format("typing: {} cannot be read: {}\n", vorl::json::dump(Value(doc)),
                               e.what()));
        }
    }
    std::size_t read = 0;
    // Reading cases compare the whole loaded document with the expected value.
    for (const Value& c : corpus["reading"]) {
        const std::string& doc = c["doc"].get_ref<const std::string&>();
        Value expected = from_corpus(c["value"]);
        ++read;
        try {
            Value got = vorl::yaml::load(doc);
            if (!same(got, expected)) {
                report(fmt::format("reading: {}\n  reads as {}\n  expected {}\n",
                                   vorl::json::dump(Value(doc)), vorl::json::dump(got),
                                   vorl::json::dump(c["value"])));
            }
        } catch (const std::exception& e) {
            report(fmt::format("reading: {} cannot be read: {}\n", vorl::json::dump(Value(doc)),
                               e.what()));
        }
    }
    // index counts cases, so it equals the number of values; the exit status is 1 whenever any
    // failure was counted, printed or not.
    std::printf(
        "%zu values, %zu dumps compared, %zu plain scalars typed, %zu documents read, "
        "%d failures\n",
        index, compared, typed, read, failures);
    return failures == 0 ? 0 : 1;
}
