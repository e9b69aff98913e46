// Builds the site variables of a large catalogue: SiteConfig construction
// (catalogue through a fake runner, recipe and site files), organize_merge
// and manage_session_vars with the files written. Driven by
// bench/site_config_vs_python.py, which writes the inputs and runs the same
// flow in Python beside it:
//
//   bench_site_config --inputs DIR [benchmark options]
//
// DIR holds catalog.json (kubectl's output), recipe.yaml, site.yaml and
// media.json (the versions the media holds).

#include "site/site_config.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "runner/fake_cmd_interface.h"
#include "support/shellsplit.h"

namespace {

namespace fs = std::filesystem;
using namespace vorl;

fs::path g_inputs;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void BM_SiteConfigBuild(benchmark::State& state) {
    const std::string catalog = slurp(g_inputs / "catalog.json");
    const Value media = Value::parse(slurp(g_inputs / "media.json"));
    const fs::path work = g_inputs / "cpp";
    fs::create_directories(work / "state");
    fs::create_directories(work / "media");
    fs::create_directories(work / "log");
    auto runner = std::make_unique<FakeCmdInterface>();
    runner->responder = [&catalog](const FakeCmdInterface::Call& call) {
        std::string out = call.cmd.find("dovra-product-catalog") != std::string::npos
                              ? catalog
                              : std::string("ZmVucmljLWFkbWlu");
        return RunOutput{call.cmd, shell_split(call.cmd), 0, out, ""};
    };
    CmdMgr::replace_for_tests(std::move(runner));
    for (auto _ : state) {
        Config config;  // a new process: the catalogue is read and parsed again
        config.set_args(Value{{"activity", "a1"},
                              {"state_dir", (work / "state").string()},
                              {"log_dir", (work / "log").string()},
                              {"recipe_vars", (g_inputs / "recipe.yaml").string()},
                              {"site_vars", (g_inputs / "site.yaml").string()}});
        SiteConfig site(config, work / "media");
        site.organize_merge();
        site.manage_session_vars(media, true);
        benchmark::DoNotOptimize(site.rendered().size());
    }
    CmdMgr::replace_for_tests(nullptr);
}
BENCHMARK(BM_SiteConfigBuild)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--inputs") == 0) {
            g_inputs = argv[i + 1];
            for (int j = i; j + 2 <= argc; ++j) {
                argv[j] = argv[j + 2];
            }
            argc -= 2;
            break;
        }
    }
    if (g_inputs.empty()) {
        std::fprintf(stderr, "usage: %s --inputs DIR [benchmark options]\n", argv[0]);
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
