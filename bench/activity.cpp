// The activity file at scale: 10,000 entries (no workflow ids, so loading
// asks the cluster nothing). One iteration does what an `activity`
// invocation does with it: read and parse the file, normalise the history,
// record one entry, write the file (atomically) and render the report.
// Target: under 200 ms per iteration.
//
// After the benchmarks, bench/activity_python.py measures python3-yaml's
// safe_load + safe_dump of the same file, so both figures come from one run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "activity/activity_file.h"
#include "activity/history.h"
#include "activity/report.h"
#include "support/atomic_file.h"
#include "support/read_file.h"

namespace {

namespace fs = std::filesystem;
using vorl::Value;

constexpr int ENTRIES = 10000;

Value run_args() {
    return Value{{"activity", "bench"},
                 {"base_dir", nullptr},
                 {"begin_stage", nullptr},
                 {"bootprep_config_dir", "/etc/dovra/upgrade/mirel/bench/bootprep"},
                 {"bootprep_config_managed", nullptr},
                 {"bootprep_config_management", nullptr},
                 {"concurrency", nullptr},
                 {"concurrent_management_rollout_percentage", 20},
                 {"dryrun", false},
                 {"end_stage", nullptr},
                 {"force", false},
                 {"func", "process_install"},
                 {"input_file", nullptr},
                 {"level", "INFO"},
                 {"limit_managed_rollout", {"Compute"}},
                 {"limit_management_rollout", Value::array()},
                 {"log_dir", "/etc/dovra/upgrade/mirel/vorl/bench/log"},
                 {"managed_rollout_strategy", "stage"},
                 {"mask_recipe_prods", nullptr},
                 {"media_dir", "/etc/dovra/upgrade/mirel/bench"},
                 {"media_host", "mgmt-m001"},
                 {"recipe_vars", nullptr},
                 {"run_stages", Value::array()},
                 {"site_vars", false},
                 {"skip_stages", Value::array()},
                 {"state_dir", "/etc/dovra/upgrade/mirel/vorl/bench/state"},
                 {"verbose", false},
                 {"write_input_file", false}};
}

const std::string COMMAND =
    "/usr/bin/vorl -a bench -m /etc/dovra/upgrade/mirel/bench run -bpcd "
    "/etc/dovra/upgrade/mirel/bench/bootprep";

// Entries one minute apart, sessions of eleven stages.
std::string make_file_text() {
    vorl::History history;
    const Value args = vorl::state_args(run_args());
    for (int i = 0; i < ENTRIES; ++i) {
        const std::int64_t t = 1685613600 + static_cast<std::int64_t>(i) * 60;  // 2023-06-01
        const std::int64_t day = t / 86400;
        const std::int64_t sec = t % 86400;
        // Civil date of the day count (valid for these years).
        std::int64_t z = day + 719468;
        const std::int64_t era = z / 146097;
        const std::int64_t doe = z - era * 146097;
        const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const std::int64_t mp = (5 * doy + 2) / 153;
        const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
        const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
        const std::int64_t y = yoe + era * 400 + (m <= 2);
        const std::string key = fmt::format("{:04d}-{:02d}-{:02d}t{:02d}:{:02d}:{:02d}", y, m, d,
                                            sec / 3600, (sec / 60) % 60, sec % 60);
        Value entry{{"state", i % 11 == 10 ? "waiting_admin" : "in_progress"},
                    {"session", fmt::format("bench-session-{}", i / 11)},
                    {"workflow_id", nullptr},
                    {"status", "Succeeded"},
                    {"comment", fmt::format("Run stage {}", i % 11)},
                    {"command", COMMAND},
                    {"args", args}};
        history.store(key, std::move(entry));
    }
    return vorl::render_activity_file(history, "bench");
}

struct Fixture {
    fs::path dir;
    fs::path file;
    std::string text;

    Fixture() {
        dir = fs::temp_directory_path() / fmt::format("vorl-bench-activity-{}", ::getpid());
        fs::create_directories(dir);
        file = dir / "activity_dict.yaml";
        text = make_file_text();
        std::ofstream(file, std::ios::binary) << text;
        // A copy for other tools (profiling, comparisons) when asked for.
        if (const char* copy = std::getenv("VORL_BENCH_ACTIVITY_FILE")) {
            std::ofstream(copy, std::ios::binary) << text;
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

const vorl::WorkflowStatusLookup NO_CLUSTER = [](const std::string&) {
    return vorl::WorkflowStatus{};
};

void BM_ActivityLoadRecordWriteReport(benchmark::State& state) {
    Fixture& f = fixture();
    const fs::path work = f.dir / "work.yaml";
    for (auto _ : state) {
        state.PauseTiming();
        // The same input every time, on disk before the clock starts: left
        // dirty in the page cache, it would be flushed by the timed write's
        // fsync (one journal commit carries both), which a real run, whose
        // file was written long before, never pays.
        vorl::write_file_atomically(work, f.text);
        state.ResumeTiming();
        vorl::ActivityFileContent content =
            vorl::parse_activity_file(*vorl::read_file(work), work.string());
        vorl::History history;
        history.load_states(std::move(content.states), NO_CLUSTER);
        auto [key, entry] =
            history.prepare(Value{{"state", "paused"}, {"status", "n/a"}, {"comment", "bench"}},
                            COMMAND, vorl::state_args(run_args()));
        history.store(std::move(key), std::move(entry));
        vorl::write_activity_file(work, vorl::render_activity_file(history, content.name));
        std::string report = vorl::render_activity_report(history, {content.name, true, {}});
        benchmark::DoNotOptimize(report);
    }
    state.counters["entries"] = ENTRIES;
    state.counters["file_MB"] = static_cast<double>(f.text.size()) / 1e6;
}
BENCHMARK(BM_ActivityLoadRecordWriteReport)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The pieces of one iteration, to see where the time goes.
void BM_ActivityParse(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(vorl::parse_activity_file(f.text, "bench"));
    }
}
BENCHMARK(BM_ActivityParse)->Unit(benchmark::kMillisecond);

void BM_ActivityRender(benchmark::State& state) {
    Fixture& f = fixture();
    vorl::History history;
    history.load_states(vorl::parse_activity_file(f.text, "bench").states, NO_CLUSTER);
    for (auto _ : state) {
        benchmark::DoNotOptimize(vorl::render_activity_file(history, "bench"));
    }
}
BENCHMARK(BM_ActivityRender)->Unit(benchmark::kMillisecond);

void BM_ActivityReport(benchmark::State& state) {
    Fixture& f = fixture();
    vorl::History history;
    history.load_states(vorl::parse_activity_file(f.text, "bench").states, NO_CLUSTER);
    for (auto _ : state) {
        benchmark::DoNotOptimize(vorl::render_activity_report(history, {"bench", true, {}}));
    }
}
BENCHMARK(BM_ActivityReport)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The same file through python3-yaml, for comparison (VORL_BENCH_NO_PYTHON
    // skips it, for profiling).
    if (std::getenv("VORL_BENCH_NO_PYTHON") != nullptr) {
        fs::remove_all(fixture().dir);
        return 0;
    }
    const fs::path script = fs::path(__FILE__).parent_path() / "activity_python.py";
    const std::string command =
        fmt::format("/usr/bin/python3 '{}' '{}'", script.string(), fixture().file.string());
    std::fflush(stdout);
    const int status = std::system(command.c_str());
    fs::remove_all(fixture().dir);
    return status == 0 ? 0 : 1;
}
