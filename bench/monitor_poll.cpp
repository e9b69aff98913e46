// The workflow monitor's own work per poll: parse kubectl's YAML of the
// workflow object, decode the node map (compressedNodes: base64, gzip, JSON),
// index and walk the nodes, with nothing new to print (every step already
// seen). One benchmark per file named in VORL_BENCH_WORKFLOWS (colon-separated
// paths of saved `kubectl -n argo get Workflow/<id> -o yaml` outputs).
//
// bench/monitor_poll.py makes those files from the simulator's 10,000-node
// compressed and 1,000-node plain workflows and measures kubectl's CPU for
// the same objects in the same run.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "activity/workflow_monitor.h"
#include "activity/workflow_nodes.h"
#include "support/read_file.h"
#include "yaml/yaml.h"

namespace {

using vorl::Value;

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            parts.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

vorl::WorkflowMonitor make_monitor(const std::string& name) {
    vorl::WorkflowMonitor::Hooks hooks;
    hooks.fetch = [] { return std::optional<Value>(); };
    hooks.follow_pod = [](const std::string&, const std::string&) {};
    hooks.wait = [] {};
    return vorl::WorkflowMonitor(name, "/var/log/vorl/20260101000000/argo_logs", hooks);
}

// One whole poll after the first: parse, decode, index, walk.
void poll(benchmark::State& state, const std::string& text) {
    Value first = vorl::yaml::load(text);
    const std::string name = first["metadata"]["name"].get<std::string>();
    vorl::WorkflowMonitor monitor = make_monitor(name);
    monitor.handle(first);
    for (auto _ : state) {
        std::optional<Value> object = vorl::yaml::load(text);
        benchmark::DoNotOptimize(monitor.handle(object));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The parts of a poll, to see where its time goes.
void parse_only(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(vorl::yaml::load(text));
    }
}

void decode_only(benchmark::State& state, const std::string& text) {
    const Value object = vorl::yaml::load(text);
    for (auto _ : state) {
        benchmark::DoNotOptimize(vorl::workflow_node_map(object));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* files = std::getenv("VORL_BENCH_WORKFLOWS");
    static std::vector<std::string> texts;
    std::vector<std::string> names;
    for (const std::string& path : split(files != nullptr ? files : "", ':')) {
        std::optional<std::string> text = vorl::read_file(path);
        if (!text) {
            std::fprintf(stderr, "monitor_poll: cannot read %s\n", path.c_str());
            return 2;
        }
        texts.push_back(std::move(*text));
        names.push_back(std::filesystem::path(path).stem().string());
    }
    if (texts.empty()) {
        std::fprintf(stderr,
                     "monitor_poll: set VORL_BENCH_WORKFLOWS to saved workflow objects "
                     "(bench/monitor_poll.py does)\n");
        return 2;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        benchmark::RegisterBenchmark(("poll/" + names[i]).c_str(), [&text](benchmark::State& s) {
            poll(s, text);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("parse/" + names[i]).c_str(), [&text](benchmark::State& s) {
            parse_only(s, text);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("decode/" + names[i]).c_str(), [&text](benchmark::State& s) {
            decode_only(s, text);
        })->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
