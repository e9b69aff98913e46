// Runs PodLogs followers against a cluster, for tests/integration/
// test_backend_pod_logs.py (the workflow monitor that starts followers in the
// program proper comes with the activity code):
//
//   pod_logs_follow_driver LOG_DIR TIMESTAMP CONSOLE_LEVEL POD/CONTAINER...
//
// Sets up the install logger (LOG_DIR/TIMESTAMP/install.log, console at
// CONSOLE_LEVEL on standard error), starts one follower per POD/CONTAINER with
// the label "[POD-CONTAINER ...]" on the event loop that the workflow monitor
// uses (PodLogs::add_follower), and raises the stop signal when standard
// input ends or says "stop". When every follower has returned it prints "done"
// and a line with its peak resident memory and CPU time (for
// bench/pod_logs_followers.py).
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "logging/install_logger.h"
#include "logging/pod_logs.h"
#include "logging/text_helpers.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s LOG_DIR TIMESTAMP CONSOLE_LEVEL POD/CONTAINER...\n",
                     argv[0]);
        return 2;
    }
    using namespace vorl;
    logging::shorten_log_status();
    logging::install_logger_file_init(argv[1], argv[2], false);
    logging::install_logger_stream_init(std::stoi(argv[3]), false);
    PodLogs logs(std::filesystem::path(argv[1]) / argv[2], "driver");

    std::stop_source stop;
    std::vector<PodLogs::FollowerHandle> followers;
    for (int i = 4; i < argc; ++i) {
        std::string pair = argv[i];
        std::string pod = pair.substr(0, pair.find('/'));
        std::string container = pair.substr(pair.find('/') + 1);
        followers.push_back(logs.add_follower(pod, container, format_column(pod + "-" + container),
                                              stop.get_token()));
    }
    auto running = [&] {
        return std::any_of(followers.begin(), followers.end(),
                           [](const PodLogs::FollowerHandle& f) { return !f.done(); });
    };
    std::printf("started\n");
    std::fflush(stdout);
    std::string input;
    while (running() && !stop.stop_requested()) {
        pollfd fd{0, POLLIN, 0};
        if (poll(&fd, 1, 100) > 0) {
            char buffer[64];
            ssize_t n = read(0, buffer, sizeof buffer);
            if (n <= 0) {
                stop.request_stop();
            } else {
                input.append(buffer, static_cast<std::size_t>(n));
                if (input.find("stop") != std::string::npos) {
                    stop.request_stop();
                }
            }
        }
    }
    for (PodLogs::FollowerHandle& follower : followers) {
        follower.join();
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("done\npeak_rss_kb=%ld cpu_user_s=%.2f cpu_sys_s=%.2f\n", usage.ru_maxrss,
                static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6,
                static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6);
    return 0;
}
