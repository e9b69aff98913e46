// Renders the two templates per product of a 500-product site-variables
// document: the defaults stanza and the product's own stanza, each written as
// YAML text and rendered as one template (compile and render), as the site
// variables are rendered for a session. Expressions quote with " because the
// YAML writer single-quotes a value that starts with {, doubling any '. jinja_vs_python.py runs the
// same work with the reference Python engine and prints the ratio.
//
//   bench_jinja_render                       -> Google Benchmark run
//   bench_jinja_render --write-document PATH -> texts, variables and our outputs as JSON

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "jinja/jinja.h"
#include "yaml/yaml.h"

namespace {

using vorl::Value;

struct Job {
    std::string defaults_text;
    Value defaults_vars;
    std::string product_text;
    Value product_vars;
};

Value defaults_stanza() {
    return Value{
        {"working_branch", "{{ product_type }}-{{ version_x_y_z }}"},
        {"network_type", "flat"},
        {"wlm", "slurm"},
        {"media_dir", "/media/{{ name }}/{{ version }}"},
        {"release", "{{ version | replace(\".\", \"\") }}"},
        {"next_major", "{{ (version.split(\".\") | first) | int + 1 }}"},
        {"series", "{% if version_x_y is defined %}{{ version_x_y }}{% else %}none{% endif %}"},
        {"mirrors", Value::array({"https://mirror-a.example/{{ name }}",
                                  "https://mirror-b.example/{{ name }}"})},
        {"retries", 3},
    };
}

std::vector<Job> make_jobs() {
    std::vector<Job> jobs;
    std::string defaults_text = vorl::yaml::dump(defaults_stanza());
    for (int k = 0; k < 500; ++k) {
        std::string name = "mgmt-m" + std::to_string(1000 + k);
        std::string version =
            std::to_string(1 + k % 9) + "." + std::to_string(k % 13) + "." + std::to_string(k);
        std::string x_y = version.substr(0, version.rfind('.'));
        Value vars{{"name", name},
                   {"product_type", name},
                   {"version", version},
                   {"version_x_y", x_y},
                   {"version_x_y_z", version}};
        Value stanza{
            {"version", version},
            {"working_branch", "{{ working_branch }}"},
            {"integration_branch", "integration/{{ product_type }}-{{ version_x_y }}"},
            {"network", "{{ network_type }}"},
            {"scheduler", "{{ wlm | default(\"none\") }}"},
            {"tags", Value::array({"{{ name | upper }}", "v{{ version_x_y_z }}"})},
            {"hosts", Value::array({"mgmt-w001", "mgmt-w002"})},
        };
        Value product_vars = vars;
        product_vars["working_branch"] = name + "-" + version;
        product_vars["network_type"] = "flat";
        product_vars["wlm"] = "slurm";
        jobs.push_back(
            Job{defaults_text, vars, vorl::yaml::dump(Value{{name, stanza}}), product_vars});
    }
    return jobs;
}

void BM_RenderSiteVariables(benchmark::State& state) {
    std::vector<Job> jobs = make_jobs();
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const Job& job : jobs) {
            std::string a = vorl::jinja::render(job.defaults_text, job.defaults_vars);
            std::string b = vorl::jinja::render(job.product_text, job.product_vars);
            bytes += a.size() + b.size();
            benchmark::DoNotOptimize(a);
            benchmark::DoNotOptimize(b);
        }
    }
    state.counters["products"] = static_cast<double>(jobs.size());
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_RenderSiteVariables)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write-document") == 0) {
        Value doc = Value::array();
        for (const Job& job : make_jobs()) {
            doc.push_back(
                {{"defaults_text", job.defaults_text},
                 {"defaults_vars", job.defaults_vars},
                 {"defaults_out", vorl::jinja::render(job.defaults_text, job.defaults_vars)},
                 {"product_text", job.product_text},
                 {"product_vars", job.product_vars},
                 {"product_out", vorl::jinja::render(job.product_text, job.product_vars)}});
        }
        FILE* f = std::fopen(argv[2], "wb");
        if (f == nullptr) {
            std::fprintf(stderr, "cannot write %s\n", argv[2]);
            return 1;
        }
        std::string text = doc.dump();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
