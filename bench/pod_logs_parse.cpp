// parse_str throughput on a realistic mix of pod log lines
// (bench/pod_logs_lines.txt), one line per call as the follower makes them.
// bench/pod_logs_parse_python.py runs this next to the same rules in Python.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logging/pod_logs.h"
#include "support/utf8.h"

namespace {

std::vector<std::string> load_lines() {
    // The corpus sits beside this source file.
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "pod_logs_lines.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

void BM_parse_str(benchmark::State& state) {
    const std::vector<std::string> lines = load_lines();
    std::size_t count = 0;
    for (auto _ : state) {
        for (const std::string& line : lines) {
            benchmark::DoNotOptimize(vorl::PodLogs::parse_str(line));
        }
        count += lines.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(count));
}
BENCHMARK(BM_parse_str);

// What the follower does per line before writing: the UTF-8 check, then parsing.
void BM_sanitize_and_parse(benchmark::State& state) {
    const std::vector<std::string> lines = load_lines();
    std::size_t count = 0;
    for (auto _ : state) {
        for (const std::string& line : lines) {
            benchmark::DoNotOptimize(vorl::PodLogs::parse_str(vorl::utf8::sanitize(line)));
        }
        count += lines.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(count));
}
BENCHMARK(BM_sanitize_and_parse);

}  // namespace

BENCHMARK_MAIN();
