// Runs PodLogs followers against a cluster, for tests/integration/
// test_backend_pod_logs.py (the workflow monitor that starts followers in the
// program proper comes with the activity code):
//
//   pod_logs_follow_driver LOG_DIR TIMESTAMP CONSOLE_LEVEL POD CONTAINER...
//
// Sets up the install logger (LOG_DIR/TIMESTAMP/install.log, console at
// CONSOLE_LEVEL on standard error), starts one follower per container with the
// label "[POD-CONTAINER ...]", and raises the stop signal when standard input
// ends or says "stop". Prints "done" when every follower has returned.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "logging/install_logger.h"
#include "logging/pod_logs.h"
#include "logging/text_helpers.h"

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s LOG_DIR TIMESTAMP CONSOLE_LEVEL POD CONTAINER...\n",
                     argv[0]);
        return 2;
    }
    using namespace vorl;
    logging::shorten_log_status();
    logging::install_logger_file_init(argv[1], argv[2], false);
    logging::install_logger_stream_init(std::stoi(argv[3]), false);
    std::string pod = argv[4];
    PodLogs logs(std::filesystem::path(argv[1]) / argv[2], "driver");

    std::stop_source stop;
    std::atomic<int> running{argc - 5};
    std::vector<std::jthread> followers;
    for (int i = 5; i < argc; ++i) {
        std::string container = argv[i];
        followers.emplace_back([&, container] {
            logs.follow_pod_log(pod, container, format_column(pod + "-" + container),
                                stop.get_token());
            --running;
        });
    }
    std::printf("started\n");
    std::fflush(stdout);
    std::string input;
    while (running > 0 && !stop.stop_requested()) {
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
    followers.clear();  // joins
    std::printf("done\n");
    return 0;
}
