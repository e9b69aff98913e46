// Throughput and memory of the command runner on a child that writes 200 MB
// to standard output and 200 MB to standard error at the same time.
//
// The runner keeps, per pipe, the line being assembled (at most 2 MiB) and the
// collected lines; nothing else grows with the output. The counters show the
// peak resident size of the whole process next to the size of the collected
// text, so the difference is the runner's own overhead.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "runner/cmd_interface.h"

namespace {

constexpr long long STREAM_BYTES = 200'000'000;

// `yes` repeats a 99-character word as 100-byte lines; `head -c` cuts each
// stream at 200 MB. Both streams run concurrently.
std::string child_command(long long bytes) {
    const std::string line(99, 'o');
    const std::string err_line(99, 'e');
    return fmt::format("sh -c 'yes {0} | head -c {2} & yes {1} | head -c {2} >&2; wait'", line,
                       err_line, bytes);
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_RunnerTwoStreams(benchmark::State& state) {
    const long long bytes = state.range(0);
    const std::string cmd = child_command(bytes);
    vorl::CmdInterface runner;
    std::size_t collected = 0;
    for (auto _ : state) {
        vorl::RunOutput result = runner.run(cmd);
        collected = result.stdout_text.size() + result.stderr_text.size();
        if (result.stdout_text.size() + 1 != static_cast<std::size_t>(bytes) ||
            result.stderr_text.size() + 1 != static_cast<std::size_t>(bytes)) {
            state.SkipWithError("output incomplete");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * bytes);
    state.counters["collected_MB"] = static_cast<double>(collected) / 1e6;
    state.counters["peak_rss_MB"] = static_cast<double>(peak_rss_kib()) * 1024 / 1e6;
}

// The child alone, its output thrown away inside it: the ceiling that the
// producing tools set, for comparison.
void BM_ChildAlone(benchmark::State& state) {
    const long long bytes = state.range(0);
    const std::string line(99, 'o');
    const std::string cmd = fmt::format(
        "sh -c 'yes {0} | head -c {1} >/dev/null & yes {0} | head -c {1} >/dev/null; wait'", line,
        bytes);
    vorl::CmdInterface runner;
    for (auto _ : state) {
        benchmark::DoNotOptimize(runner.run(cmd).returncode);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * bytes);
}

}  // namespace

// The baseline first: ru_maxrss is the peak of the whole process so far.
BENCHMARK(BM_ChildAlone)
    ->Arg(STREAM_BYTES)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_RunnerTwoStreams)
    ->Arg(STREAM_BYTES)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

BENCHMARK_MAIN();
