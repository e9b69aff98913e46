// Reading a workflow object as kubectl prints it: a `status.nodes` mapping
// of N nodes with about fifteen fields each, parsed from YAML text into
// Value. Target: 40 MB/s or more on a 5 MB document.
//
//   build/bench/bench_yaml_parse                        run the benchmark
//   build/bench/bench_yaml_parse --write-document FILE  write the 5 MB document
//                                                       (used by yaml_vs_python.py)

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "yaml/yaml.h"

namespace {

using vorl::Value;

// Steps named after what they do, as a stage's steps are.
constexpr const char* STEP_NAMES[] = {"rebuild-node", "verify-node", "extract-media",
                                      "deploy-product", "service-check"};

// One Argo-like workflow node, with the field set kubectl shows.
Value workflow_node(const std::string& workflow, std::size_t i) {
    const std::string step = fmt::format("{}-{}", STEP_NAMES[i % 5], i % 97);
    std::string id = fmt::format("{}-{}", workflow, 1000000000 + i * 7919);
    Value node = Value::object();
    node["boundaryID"] = fmt::format("{}-{}", workflow, 1000000000 + (i / 10) * 7919);
    node["children"] = Value::array({fmt::format("{}-{}", workflow, 2000000000 + i * 31)});
    node["displayName"] = step;
    node["finishedAt"] = fmt::format("2023-06-01T10:{:02}:{:02}Z", (i / 60) % 60, i % 60);
    node["hostNodeName"] = fmt::format("mgmt-w{:03}", i % 12 + 1);
    node["id"] = id;
    Value parameters = Value::array();
    for (int p = 0; p < 3; ++p) {
        parameters.push_back({{"name", fmt::format("param-{}", p)},
                              {"value", fmt::format("value {} of node {}", p, i)}});
    }
    node["inputs"] = {{"parameters", parameters}};
    node["message"] = i % 5 == 0 ? Value("child 'x' failed") : Value("");
    node["name"] = fmt::format("{}[{}].{}", workflow, i % 13, step);
    node["outputs"] = {
        {"exitCode", "0"},
        {"artifacts", Value::array({{{"name", "main-logs"}, {"s3", {{"key", id}}}}})}};
    node["phase"] = i % 17 == 0 ? "Failed" : "Succeeded";
    node["progress"] = "1/1";
    node["resourcesDuration"] = {{"cpu", i % 50}, {"memory", i % 300}};
    node["startedAt"] = fmt::format("2023-06-01T09:{:02}:{:02}Z", (i / 60) % 60, i % 60);
    node["templateName"] = fmt::format("template-{}", i % 23);
    node["templateScope"] = fmt::format("local/{}", workflow);
    node["type"] = i % 3 == 0 ? "Pod" : "StepGroup";
    return node;
}

// A workflow object whose YAML text is at least `bytes` long.
std::string workflow_document(std::size_t bytes) {
    const std::string workflow = "install-media-abc12";
    Value doc = {{"apiVersion", "argoproj.io/v1alpha1"},
                 {"kind", "Workflow"},
                 {"metadata", {{"name", workflow}, {"namespace", "argo"}}}};
    Value nodes = Value::object();
    // About 1 KB of text per node.
    std::size_t count = bytes / 1000 + 1;
    std::string text;
    for (;;) {
        while (nodes.size() < count) {
            std::string id = fmt::format("{}-{}", workflow, 1000000000 + nodes.size() * 7919);
            nodes[id] = workflow_node(workflow, nodes.size());
        }
        doc["status"] = {{"phase", "Running"}, {"nodes", nodes}};
        text = vorl::yaml::dump(doc);
        if (text.size() >= bytes) {
            return text;
        }
        count += (bytes - text.size()) / 900 + 1;
    }
}

constexpr std::size_t DOCUMENT_BYTES = 5 * 1000 * 1000;

void BM_ParseWorkflow(benchmark::State& state) {
    static const std::string text = workflow_document(DOCUMENT_BYTES);
    for (auto _ : state) {
        vorl::Value v = vorl::yaml::load(text);
        benchmark::DoNotOptimize(v);
        // Freeing the tree is not part of reading it.
        state.PauseTiming();
        v = nullptr;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
    state.counters["MB"] = double(text.size()) / 1e6;
}
BENCHMARK(BM_ParseWorkflow)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write-document") == 0) {
        std::string text = workflow_document(DOCUMENT_BYTES);
        FILE* f = std::fopen(argv[2], "wb");
        if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f)) {
            std::fprintf(stderr, "cannot write %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
