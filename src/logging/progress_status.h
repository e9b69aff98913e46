#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

// What the status line says while a run follows its stages: the activity,
// which stage of how many, how many of its steps have finished and are
// running, how long the stage and the install have taken, and how long the
// stage usually takes. The stage engine and the workflow monitor feed it;
// the main thread's waits call tick(), which redraws at most once a second.
// It draws only when the status line is enabled (a terminal, not turned off).
namespace vorl {

class ProgressStatus {
public:
    struct Steps {
        int finished = 0;
        int running = 0;
        int total = 0;  // the steps met so far, finished or not
        bool operator==(const Steps&) const = default;
    };

    using Clock = std::chrono::system_clock;

    void set_activity(std::string activity, Clock::time_point install_start);

    // A stage begins: `number` of `count` in the run (0: not known), and its
    // usual duration when there is one. Drawn at once.
    void begin_stage(std::string stage, int number, int count,
                     std::optional<std::chrono::seconds> usual);
    void set_steps(Steps steps);
    // The stage has ended: the line goes away until the next one begins.
    void end_stage();

    // Redraws when a stage is followed and a second has passed since the
    // last drawing.
    void tick();

    // The line for the moment `now`; empty while no stage is followed.
    std::string text(Clock::time_point now) const;

private:
    void draw_locked(Clock::time_point now);
    std::string text_locked(Clock::time_point now) const;

    mutable std::mutex m_mutex;
    std::string m_activity;
    Clock::time_point m_install_start{};
    std::string m_stage;
    int m_number = 0;
    int m_count = 0;
    std::optional<std::chrono::seconds> m_usual;
    Clock::time_point m_stage_start{};
    Steps m_steps;
    std::chrono::steady_clock::time_point m_last_draw{};
};

// The process's one status.
ProgressStatus& progress_status();

}  // namespace vorl
