// Writing an activity-like document: 10,000 state entries keyed by their
// time stamp, each with the entry fields and a copy of the argument map
// (nested lists, a tagged `func`), keys sorted. Target: under 50 ms.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "yaml/yaml.h"

namespace {

using vorl::Value;

// Only dry_run (true for even i) and media_dir (i % 100) vary with i, so i = 205 gives dry_run
// false and run-5; the rest covers nulls, booleans, an int, a float, empty and filled lists and a
// tagged scalar.
Value argument_map(std::size_t i) {
    Value args = Value::object();
    args["activity"] = "a1";
    args["begin_stage"] = "process-media";
    args["end_stage"] = "post-install-check";
    args["bootprep_config_dir"] = nullptr;
    args["concurrency"] = 3;
    args["debug"] = false;
    args["dry_run"] = i % 2 == 0;
    args["func"] = vorl::yaml::tagged_scalar("tag:yaml.org,2002:python/name:vorl.process_install");
    args["level"] = "INFO";
    args["limit_managed_rollout"] = Value::array({"Compute"});
    args["limit_management_rollout"] = Value::array({"Management_Master", "Management_Worker"});
    args["log_dir"] = "/var/log/vorl";
    args["mask_recipe_prods"] = Value::array();
    args["media_dir"] = fmt::format("/etc/vorl/media/run-{}", i % 100);
    args["media_host"] = "media.local";
    args["recipe_vars"] = nullptr;
    args["run_stages"] = Value::array({"deploy-product", "update-fenric-config", "prepare-images"});
    args["site_vars"] = "/etc/vorl/site_vars.yaml";
    args["skip_stages"] = Value::array();
    args["state_dir"] = "/etc/vorl/state";
    args["timeout"] = 1.5;
    return args;
}

// With fewer than 86400 entries the day part stays 1 and each stamp is unique, so no key repeats;
// i = 3725 gives 2023-06-01t01:02:05.
Value activity_document(std::size_t entries) {
    Value::object_t states;
    states.reserve(entries);
    for (std::size_t i = 0; i < entries; ++i) {
        std::string stamp = fmt::format("2023-06-{:02}t{:02}:{:02}:{:02}", 1 + i / 86400 % 28,
                                        i / 3600 % 24, i / 60 % 60, i % 60);
        Value entry = Value::object();
        entry["args"] = argument_map(i);
        entry["command"] =
            fmt::format("vorl run -a a1 --media-dir /etc/vorl/media/run-{}", i % 100);
        entry["comment"] = fmt::format("Run stage {} of the install", i % 11);
        entry["session"] = fmt::format("s{}", i / 11);
        entry["state"] = i % 7 == 0 ? "waiting_admin" : "in_progress";
        entry["status"] = "Succeeded";
        entry["timestamp"] = stamp;
        entry["workflow_id"] = fmt::format("install-media-abc12-{}", 1000 + i);
        states.emplace_back(stamp, std::move(entry));
    }
    // The filled entries replace the empty object's storage in one move rather than being inserted
    // key by key.
    Value doc = Value::object();
    *doc.get_ptr<Value::object_t*>() = std::move(states);
    return Value{{"a1", std::move(doc)}};
}

void BM_EmitActivity(benchmark::State& state) {
    // Static, so the document is built once, on the first run, and the timed loop only dumps it.
    static const Value doc = activity_document(10000);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = vorl::yaml::dump(doc, {.indent = 2, .sort_keys = true});
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    // The document never changes, so the last iteration's size stands for every iteration's
    // output.
    state.SetBytesProcessed(std::int64_t(state.iterations() * bytes));
    state.counters["MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_EmitActivity)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
