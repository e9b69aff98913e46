/*
 * Drives WorkflowMonitor against scripted workflow objects and checks the records it writes to the
 * install log. The fixture gives each monitor hooks that hand out one queued object per fetch,
 * record each pod it asks to follow and count its waits; lines() then reads install.log back with
 * the time stamps removed. The tests cover begin and end lines per step, pod following, recovery
 * from missing or broken objects, naming of log files, stall notices on a fake clock and step
 * messages. Two more tests replay recorded Argo objects from a fixtures directory when that
 * directory exists.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <tuple>

#include "activity/workflow_monitor.h"
#include "activity/workflow_nodes.h"
#include "gzip_base64.h"
#include "logging/install_logger.h"
#include "logging/text_helpers.h"
#include "support/base64.h"
#include "yaml/yaml.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A workflow object with the given labels and node map.
Value workflow(const std::string& name, const std::string& stage, const char* completed,
               const char* phase, Value nodes) {
    Value labels = Value::object();
    labels["stage"] = stage;
    // A null completed or phase argument leaves that label out entirely, which is how tests build
    // objects that lack one of the labels.
    if (completed != nullptr) {
        labels["workflows.argoproj.io/completed"] = completed;
    }
    if (phase != nullptr) {
        labels["workflows.argoproj.io/phase"] = phase;
    }
    return Value{{"metadata", {{"name", name}, {"labels", labels}}},
                 {"status", {{"nodes", std::move(nodes)}}}};
}

// Runs monitors on scripted objects and reads back what they logged.
class WorkflowMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::reset_for_tests();
        logging::shorten_log_status();
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern has to be a writable array
        // rather than a string literal.
        char pattern[] = "/tmp/vorl-monitor-XXXXXX";
        m_dir = mkdtemp(pattern);
        // The logger writes under a subdirectory named by the run id given here, and lines() reads
        // install.log from that same path.
        logging::install_logger_file_init(m_dir, "20260101000000", false);
    }
    void TearDown() override {
        logging::reset_for_tests();
        fs::remove_all(m_dir);
    }

    // The records logged so far, without their time stamps, from `level` up.
    std::vector<std::string> lines(bool with_debug = false) {
        std::vector<std::string> out;
        std::istringstream log(read_text(m_dir / "20260101000000" / "install.log"));
        for (std::string line; std::getline(log, line);) {
            // A record starts with the first digit of its time stamp. Any other line, empty or
            // not, continues the record above it and is skipped.
            if (line.empty() || line[0] < '0' || line[0] > '9') {
                continue;  // a further line of a multi-line record
            }
            // Keeps what follows the first space, that is the text after the time stamp, so a
            // record reads like "INFO label BEG name".
            std::string record = line.substr(line.find(' ') + 1);
            // Debug records begin with DBG and are kept only on request, which is why most
            // expectations list only INFO, WARN and ERR records.
            if (with_debug || !record.starts_with("DBG ")) {
                out.push_back(record);
            }
        }
        return out;
    }

    WorkflowMonitor monitor(const std::string& name, std::deque<std::optional<Value>> objects) {
        m_objects = std::move(objects);
        WorkflowMonitor::Hooks hooks;
        // The monitor consumes the queue front to back. Running past the end throws so that an
        // extra poll fails the test. The string "throw" stands for an object that cannot be read,
        // and nullopt for one that does not exist yet.
        hooks.fetch = [this]() -> std::optional<Value> {
            if (m_objects.empty()) {
                throw std::runtime_error("no more objects scripted");
            }
            std::optional<Value> next = std::move(m_objects.front());
            m_objects.pop_front();
            if (next && next->is_string() && *next == "throw") {
                throw std::runtime_error("output is not YAML");
            }
            return next;
        };
        // Records every follow request in order, so tests can check that each pod is followed once
        // and under which label.
        hooks.follow_pod = [this](const std::string& pod, const std::string& label) {
            m_followed.emplace_back(pod, label);
        };
        // Counts the pauses between polls, which tests compare with the number of queued objects.
        hooks.wait = [this] { ++m_waits; };
        return WorkflowMonitor(name, "/logs/20260101000000/argo_logs", std::move(hooks));
    }

    fs::path m_dir;
    std::deque<std::optional<Value>> m_objects;
    std::vector<std::pair<std::string, std::string>> m_followed;
    int m_waits = 0;
};

const std::string W = "w1";

// The nodes of a small steps workflow: root, a StepGroup, two Pods under
// it, and one more step after the group.
Value steps_nodes() {
    return Value::parse(R"({
        "w1": {"id": "w1", "name": "w1", "displayName": "w1", "type": "Steps",
               "children": ["w1-100"], "startedAt": "2026-01-01T00:00:00Z", "phase": "Running"},
        "w1-100": {"id": "w1-100", "name": "w1[0]", "displayName": "[0]", "type": "StepGroup",
                   "children": ["w1-200", "w1-300"], "startedAt": "2026-01-01T00:00:01Z",
                   "phase": "Running"},
        "w1-200": {"id": "w1-200", "name": "w1[0].rebuild-node", "displayName": "rebuild-node",
                   "type": "Pod", "templateName": "rebuild", "startedAt": "2026-01-01T00:00:01Z",
                   "phase": "Running", "finishedAt": null},
        "w1-300": {"id": "w1-300", "name": "w1[0].verify-node", "displayName": "verify-node",
                   "type": "Pod", "templateName": "verify", "phase": "Pending"}
    })");
}

// Expected labels are built with format_column, so the tests never have to spell out its padding.
const std::string REBUILD = format_column("rebuild-node");
const std::string VERIFY = format_column("verify-node");

TEST_F(WorkflowMonitorTest, PrintsEachStepOnceAsItStartsAndEnds) {
    Value first = workflow(W, "unknown", "false", "Running", steps_nodes());
    Value second = first;
    Value& nodes = second["status"]["nodes"];
    nodes["w1-200"]["phase"] = "Succeeded";
    nodes["w1-200"]["finishedAt"] = "2026-01-01T00:00:05Z";
    // Starts and ends between two polls.
    nodes["w1-300"]["phase"] = "Failed";
    nodes["w1-300"]["startedAt"] = "2026-01-01T00:00:02Z";
    nodes["w1-300"]["finishedAt"] = "2026-01-01T00:00:06Z";
    Value third = second;
    third["metadata"]["labels"]["workflows.argoproj.io/completed"] = "true";
    third["metadata"]["labels"]["workflows.argoproj.io/phase"] = "Failed";
    third["status"]["nodes"]["w1"]["finishedAt"] = "2026-01-01T00:00:07Z";
    third["status"]["nodes"]["w1-100"]["finishedAt"] = "2026-01-01T00:00:07Z";

    // The repeated second object must add nothing: each step prints BEG once and END once across
    // all four polls.
    WorkflowMonitor m = monitor(W, {first, second, second, third});
    // run stops at the first object labelled completed and returns that object's phase label.
    EXPECT_EQ(m.run(), "Failed");
    // Four fetches give three waits, one between each pair of polls and none after the completed
    // one. In the expected output Succeeded ends at INFO and Failed at ERR. Each pod name joins
    // the id head, the template name and the id tail, so w1-200 with template rebuild becomes
    // w1-rebuild-200.
    EXPECT_EQ(m_waits, 3);
    // Root and StepGroup stay silent; the Pods under the group print.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "INFO " + REBUILD + " BEG rebuild-node",
                           "INFO " + REBUILD + " END rebuild-node [Succeeded]",
                           "INFO " + VERIFY + " BEG verify-node",
                           "ERR  " + VERIFY + " END verify-node [Failed]",
                       }));
    // Followers once per pod, with the step label, as soon as the node is seen.
    EXPECT_EQ(m_followed, (std::vector<std::pair<std::string, std::string>>{
                              {"w1-rebuild-200", REBUILD}, {"w1-verify-300", VERIFY}}));
}

TEST_F(WorkflowMonitorTest, CompletedOnTheFirstPollPrintsEverythingInWalkOrder) {
    Value nodes = steps_nodes();
    for (const char* id : {"w1-200", "w1-300"}) {
        nodes[id]["startedAt"] = "2026-01-01T00:00:01Z";
        nodes[id]["finishedAt"] = "2026-01-01T00:00:02Z";
    }
    nodes["w1-200"]["phase"] = "Succeeded";
    nodes["w1-300"]["phase"] = "Omitted";
    WorkflowMonitor m = monitor(W, {workflow(W, "unknown", "true", "Error", nodes)});
    EXPECT_EQ(m.run(), "Error");
    // The only object is already completed, so run makes no wait. Both steps still get a BEG and
    // an END, in walk order, and an Omitted step ends at WARN.
    EXPECT_EQ(m_waits, 0);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "INFO " + REBUILD + " BEG rebuild-node",
                           "INFO " + REBUILD + " END rebuild-node [Succeeded]",
                           "INFO " + VERIFY + " BEG verify-node",
                           "WARN " + VERIFY + " END verify-node [Omitted]",
                       }));
}

TEST_F(WorkflowMonitorTest, TwoNodesOfOnePodFollowItOnce) {
    // Same id head and tail and the same template: one pod, whichever node
    // names it (the second by templateRef).
    Value nodes = Value::parse(R"({
        "w1": {"displayName": "w1", "children": ["n1", "n2"]},
        "n1": {"id": "w1-5", "type": "Pod", "templateName": "t", "displayName": "a"},
        "n2": {"id": "w1-5", "type": "Pod", "templateRef": {"template": "t"}, "displayName": "b"}
    })");
    Value running = workflow(W, "unknown", "false", "Running", nodes);
    Value done = running;
    done["metadata"]["labels"]["workflows.argoproj.io/completed"] = "true";
    WorkflowMonitor m = monitor(W, {running, done});
    m.run();
    // Neither node has a name, so the single follow request carries the label unknown.
    EXPECT_EQ(m_followed,
              (std::vector<std::pair<std::string, std::string>>{{"w1-t-5", "unknown"}}));
}

TEST_F(WorkflowMonitorTest, LabelsForNodesWithoutNameOrWithTooFewDots) {
    Value nodes = Value::parse(R"({
        "w1": {"displayName": "w1", "children": ["w1-1", "w1-2"]},
        "w1-1": {"displayName": "nameless", "startedAt": "t"},
        "w1-2": {"displayName": "short", "name": "w1", "startedAt": "t"}
    })");
    WorkflowMonitor m = monitor(W, {workflow(W, "deploy-product", "true", "Succeeded", nodes)});
    m.run();
    // The node without a name logs under unknown. The node whose name has too few dots falls back
    // to its display name as the label. Neither node has finishedAt, so only BEG lines appear, and
    // the root prints nothing.
    EXPECT_EQ(lines(), (std::vector<std::string>{"INFO unknown BEG nameless",
                                                 "INFO " + format_column("short") + " BEG short"}));
}

TEST_F(WorkflowMonitorTest, KeepsPollingThroughMissingUnreadableAndInvalidObjects) {
    Value done = workflow(W, "unknown", "true", "Succeeded", steps_nodes());
    Value bad = done;
    bad["status"].erase("nodes");
    bad["status"]["compressedNodes"] = "not base64 at all!";
    bad["metadata"]["labels"]["workflows.argoproj.io/completed"] = "false";
    Value no_phase = done;
    no_phase["metadata"]["labels"].erase("workflows.argoproj.io/phase");
    Value no_completed = done;
    no_completed["metadata"]["labels"].erase("workflows.argoproj.io/completed");

    // Not there yet; then not YAML (the last object stands in: none yet);
    // then a node map that cannot be decoded; completed without a phase;
    // no completed label at all.
    WorkflowMonitor m =
        monitor(W, {std::nullopt, Value("throw"), bad, bad, no_phase, no_completed, done});
    // Seven fetches give six waits: only the last object is both completed and carries a phase
    // label, so each earlier object keeps the monitor polling.
    EXPECT_EQ(m.run(), "Succeeded");
    EXPECT_EQ(m_waits, 6);
    const std::vector<std::string> all = lines(true);
    auto count = [&](const std::string& text) {
        return std::count_if(all.begin(), all.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        });
    };
    // The unreadable object happens once, so its debug record appears once.
    EXPECT_EQ(count("DBG  Unable to get workflow w1: output is not YAML"), 1);
    // Said once while it stays the same.
    EXPECT_EQ(count("Passing over the node map of workflow w1 in this poll: compressedNodes is "
                    "not base64"),
              1);
    // The steps print once, even though the done object arrives after several polls that had no
    // usable node map.
    EXPECT_EQ(count(" BEG rebuild-node"), 1);
}

TEST_F(WorkflowMonitorTest, AnUnreadableObjectLeavesTheLastOneInPlace) {
    Value running = workflow(W, "unknown", "false", "Running", steps_nodes());
    Value done = running;
    done["metadata"]["labels"]["workflows.argoproj.io/completed"] = "true";
    WorkflowMonitor m = monitor(W, {running, Value("throw"), done});
    // done is a copy of running with only completed changed, so its phase label is still Running,
    // and that is what run returns. Three fetches give two waits.
    EXPECT_EQ(m.run(), "Running");
    EXPECT_EQ(m_waits, 2);
    // With the last object standing in for the unreadable one, the step's BEG still appears only
    // once.
    EXPECT_EQ(lines(), (std::vector<std::string>{"INFO " + REBUILD + " BEG rebuild-node"}));
}

TEST_F(WorkflowMonitorTest, NamesTheMainLogFileOncePerStepAndKey) {
    Value nodes = Value::parse(R"({
        "w1": {"displayName": "w1", "children": ["w1-7"]},
        "w1-7": {"id": "w1-7", "name": "w1.s.rebuild-node", "displayName": "rebuild-node",
                 "type": "Pod", "templateName": "rebuild", "phase": "Succeeded",
                 "startedAt": "a", "finishedAt": "b",
                 "outputs": {"artifacts": [{"name": "other", "s3": {"key": "x/y/z.log"}},
                   {"name": "main-logs", "s3": {"key": "w1/w1-rebuild-7/main.log"}}]}}
    })");
    Value running = workflow(W, "managed-nodes-rollout", "false", "Running", nodes);
    Value done = running;
    done["metadata"]["labels"]["workflows.argoproj.io/completed"] = "true";
    // The step is seen in three polls, yet the log file line must appear once. It comes from the
    // artifact named main-logs: its key w1/w1-rebuild-7/main.log becomes w1-rebuild-7-main.txt
    // under the argo_logs directory given to the monitor. The other artifact is ignored.
    WorkflowMonitor m = monitor(W, {running, running, done});
    m.run();
    const std::string label = format_column("rebuild-node");
    std::vector<std::string> debug;
    for (const std::string& line : lines(true)) {
        if (line.find("LOG FILE") != std::string::npos) {
            debug.push_back(line);
        }
    }
    EXPECT_EQ(debug,
              (std::vector<std::string>{"DBG  " + label +
                                        " LOG FILE FOR rebuild-node: "
                                        "/logs/20260101000000/argo_logs/w1-rebuild-7-main.txt"}));
}

TEST_F(WorkflowMonitorTest, MalformedNodesArePassedOver) {
    Value nodes = Value::parse(R"({
        "w1": {"displayName": "w1", "children": ["w1-1", "w1-2", "w1-3"]},
        "w1-1": "not a node",
        "w1-2": {"displayName": 12, "startedAt": "a"},
        "w1-3": {"displayName": "fine", "name": "w1.fine", "startedAt": ["odd"],
                 "finishedAt": "b", "phase": null, "outputs": {"artifacts": "none"}}
    })");
    WorkflowMonitor m = monitor(W, {workflow(W, "unknown", "true", "Succeeded", nodes)});
    // w1-1 is not an object and w1-2 has a numeric displayName, so neither prints. fine has a
    // non-string startedAt, so it gets no BEG; it has a finishedAt, so it gets an END; its null
    // phase shows as empty brackets. The odd artifacts value does not stop the poll.
    EXPECT_EQ(m.run(), "Succeeded");
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"INFO " + format_column("fine") + " END fine []"}));
}

// The real objects Argo writes: a node map read plain and the same map
// compressed give the same lines, and every printed step begins at most
// once and ends at most once.
fs::path argo_fixtures() {
    // The environment variable, when set, replaces the default fixtures path next to the source
    // tree.
    if (const char* dir = std::getenv("VORL_ARGO_FIXTURES")) {
        return dir;
    }
    return fs::path(VORL_SOURCE_DIR) / ".." / "shared" / "argo-fixtures";
}

// The node map of an object read with the general JSON reader, to check the
// monitor's own reading against.
Value nodes_as_written(const Value& object) {
    const Value& status = object.at("status");
    // A plain map sits under nodes. Otherwise compressedNodes holds base64 of gzip, which is
    // decoded here without the monitor's own reader so the two can be compared.
    if (status.contains("nodes")) {
        return status["nodes"];
    }
    std::string problem;
    std::optional<std::string> text =
        gunzip(*base64::decode(status["compressedNodes"].get<std::string>()), 1 << 30, problem);
    return Value::parse(*text);
}

TEST_F(WorkflowMonitorTest, RealArgoObjects) {
    const fs::path dir = argo_fixtures();
    if (!fs::is_directory(dir)) {
        GTEST_SKIP() << "no Argo fixtures at " << dir;
    }
    int files = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".yaml") {
            continue;
        }
        ++files;
        SCOPED_TRACE(entry.path().filename().string());
        // Logging restarts for every fixture, so lines() sees only this file's records.
        logging::reset_for_tests();
        logging::shorten_log_status();
        fs::remove_all(m_dir / "20260101000000");
        logging::install_logger_file_init(m_dir, "20260101000000", false);

        Value object = yaml::load_file(entry.path());
        const std::string name = object["metadata"]["name"].get<std::string>();
        m_followed.clear();
        WorkflowMonitor m = monitor(name, {object});
        // handle processes one object directly, without fetch or wait.
        m.handle(object);
        const std::vector<std::string> printed = lines();
        // One begin line per printable node reached from the root that has
        // started, one end line per such node that has finished.
        const Value nodes = nodes_as_written(object);
        // Computes the expected counts with a separate depth-first walk from the root. reached
        // ensures each child is queued only once, even when several parents list it.
        std::set<std::string> reached{name};
        std::vector<std::string> todo{name};
        std::size_t started = 0;
        std::size_t finished = 0;
        while (!todo.empty()) {
            const std::string id = todo.back();
            todo.pop_back();
            auto node = nodes.find(id);
            if (node == nodes.end()) {
                continue;
            }
            const std::string display = node->value("displayName", "");
            // Follows the printing rule shown by the tests above: nodes without a displayName, the
            // root itself and StepGroups print nothing.
            if (!display.empty() && display != name && node->value("type", "") != "StepGroup") {
                // A node counts as started, or as finished, when that field is present and not
                // null. The bool adds 0 or 1 to the count.
                started += !node->value("startedAt", Value()).is_null();
                finished += !node->value("finishedAt", Value()).is_null();
            }
            for (const Value& child : node->value("children", Value::array())) {
                if (reached.insert(child.get<std::string>()).second) {
                    todo.push_back(child.get<std::string>());
                }
            }
        }
        auto count = [&](const char* word) {
            return static_cast<std::size_t>(std::count_if(
                printed.begin(), printed.end(),
                [&](const std::string& line) { return line.find(word) != std::string::npos; }));
        };
        EXPECT_EQ(count(" BEG "), started);
        EXPECT_EQ(count(" END "), finished);
        // A second poll of the same object prints nothing more and follows
        // no pod again.
        const std::size_t followed = m_followed.size();
        // Handling the same object a second time must print nothing new and follow no further pod.
        m.handle(object);
        EXPECT_EQ(lines(), printed);
        EXPECT_EQ(m_followed.size(), followed);
        std::set<std::string> pods;
        for (const auto& [pod, label] : m_followed) {
            // Each pod may appear only once among all the follow requests.
            EXPECT_TRUE(pods.insert(pod).second) << pod;
        }

        // The plain map, compressed, reads the same.
        if (object["status"].contains("nodes")) {
            Value packed = object;
            packed["status"].erase("nodes");
            // Repacks the plain map with the test helper's gzip and base64, so the monitor's
            // compressed path must produce exactly the same lines.
            packed["status"]["compressedNodes"] = testing_support::gzip_base64(nodes.dump());
            logging::reset_for_tests();
            logging::shorten_log_status();
            fs::remove_all(m_dir / "20260101000000");
            logging::install_logger_file_init(m_dir, "20260101000000", false);
            WorkflowMonitor again = monitor(name, {packed});
            again.handle(packed);
            EXPECT_EQ(lines(), printed);
        }
    }
    EXPECT_GT(files, 0);
}

TEST_F(WorkflowMonitorTest, ArgoCompressedFixtureMatchesItsPlainTwin) {
    const fs::path dir = argo_fixtures();
    if (!fs::exists(dir / "reproduce-bug-9tpfr-gz.yaml")) {
        GTEST_SKIP() << "no Argo fixtures at " << dir;
    }
    std::vector<std::vector<std::string>> outputs;
    for (const char* file : {"reproduce-bug-9tpfr.yaml", "reproduce-bug-9tpfr-gz.yaml"}) {
        logging::reset_for_tests();
        logging::shorten_log_status();
        fs::remove_all(m_dir / "20260101000000");
        logging::install_logger_file_init(m_dir, "20260101000000", false);
        Value object = yaml::load_file(dir / file);
        // An empty queue is enough here because handle never fetches.
        WorkflowMonitor m = monitor(object["metadata"]["name"].get<std::string>(), {});
        m.handle(object);
        outputs.push_back(lines());
    }
    EXPECT_FALSE(outputs[0].empty());
    // The plain file must print something, and its compressed twin must print the same lines.
    EXPECT_EQ(outputs[0], outputs[1]);
}

// A monitor on `objects` whose stall notices run on the clock `now` and
// whose followers show `watch`.
struct Watched {
    // The fake clock that the monitor reads through hooks.now; tests move it between calls to
    // handle.
    std::chrono::steady_clock::time_point now{};
    std::shared_ptr<FollowerWatch> watch = std::make_shared<FollowerWatch>();
    // Each finished, running and total triple the monitor reports, in the order reported.
    std::vector<std::tuple<int, int, int>> progress;
};

WorkflowMonitor watched_monitor(Watched& watched) {
    WorkflowMonitor::Hooks hooks;
    hooks.fetch = [] { return std::optional<Value>(); };
    hooks.follow_pod = [](const std::string&, const std::string&) {};
    hooks.wait = [] {};
    // Every step's follower reports the same shared watch, so a test can change line or reconnect
    // state for all of them at once.
    hooks.watch = [&watched](const std::string&) -> std::shared_ptr<const FollowerWatch> {
        return watched.watch;
    };
    hooks.now = [&watched] { return watched.now; };
    hooks.progress = [&watched](int finished, int running, int total) {
        watched.progress.emplace_back(finished, running, total);
    };
    return WorkflowMonitor(W, "/logs", std::move(hooks));
}

TEST_F(WorkflowMonitorTest, QuietRunningStepGetsStallNoticesThenEveryThirtyMinutes) {
    using std::chrono::minutes;
    using std::chrono::seconds;
    Watched watched;
    WorkflowMonitor monitor = watched_monitor(watched);
    const Value running = workflow(W, "unknown", "false", "Running", steps_nodes());
    auto poll_at = [&](std::chrono::steady_clock::duration at) {
        // Every poll lands one minute past the clock's zero point plus the given offset.
        watched.now = std::chrono::steady_clock::time_point{} + minutes(1) + at;
        monitor.handle(running);
    };
    const std::string quiet = REBUILD +
                              " QUIET rebuild-node: no log line, message or phase "
                              "change for ";
    poll_at(minutes(0));
    poll_at(minutes(10) - seconds(1));
    EXPECT_EQ(lines(), (std::vector<std::string>{"INFO " + REBUILD + " BEG rebuild-node"}));
    // Ten minutes with no change brings the first QUIET notice. The poll five seconds later adds
    // nothing.
    poll_at(minutes(10));
    poll_at(minutes(10) + seconds(5));  // once, not on every poll
    // A log line starts the count again.
    watched.watch->line_written();
    // The written line is noticed at the 11-minute poll, so quiet time counts from there. At 20:59
    // nothing is logged; at 21 the notice says 0:10:00.
    poll_at(minutes(11));
    poll_at(minutes(21) - seconds(1));
    poll_at(minutes(21));
    // After a notice, the next one comes thirty minutes later. At 50:59 nothing is logged; at 51
    // the notice says 0:40:00, counted from the 11-minute poll.
    poll_at(minutes(51) - seconds(1));
    poll_at(minutes(51));
    // Setting reconnecting changes only the end of the notice given at 81 minutes.
    watched.watch->reconnecting = 1;
    poll_at(minutes(81));
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "INFO " + REBUILD + " BEG rebuild-node",
                  "INFO " + quiet + "0:10:00 (phase Running); its log streams are connected",
                  "INFO " + quiet + "0:10:00 (phase Running); its log streams are connected",
                  "INFO " + quiet + "0:40:00 (phase Running); its log streams are connected",
                  "INFO " + quiet +
                      "1:10:00 (phase Running); its log streams are "
                      "reconnecting",
              }));
    // One step runs, one is known but has not started; the root and the
    // step group are no steps.
    EXPECT_EQ(watched.progress.back(), std::make_tuple(0, 1, 2));

    // A phase change counts as a sign of life too.
    Value pending = running;
    pending["status"]["nodes"]["w1-200"]["phase"] = "Pending";
    // The phase switch to Pending at 90 minutes counts as a change, so quiet time restarts there.
    watched.now += minutes(9);
    monitor.handle(pending);
    watched.now += minutes(9);
    monitor.handle(pending);
    // Nine minutes after the phase change is still under ten, so no sixth line is logged.
    EXPECT_EQ(lines().size(), 5U);
}

TEST_F(WorkflowMonitorTest, MessageOfARunningStepIsPrintedOncePerChange) {
    Watched watched;
    WorkflowMonitor monitor = watched_monitor(watched);
    Value object = workflow(W, "unknown", "false", "Running", steps_nodes());
    Value& step = object["status"]["nodes"]["w1-200"];
    // The step has startedAt, so its BEG is logged on the first handle even while Pending.
    // Messages of a started, unfinished step are logged at WARN.
    step["phase"] = "Pending";
    monitor.handle(object);  // no message yet
    step["message"] = "ContainerCreating";
    monitor.handle(object);
    // An unchanged message is logged only once.
    monitor.handle(object);
    // The newline and the escape character each show as a space in the logged line, as the
    // expected text below shows.
    step["message"] = "ErrImagePull: pulling image \"x\"\n\x1b[31mred";
    monitor.handle(object);
    step["message"] = "";  // a message that goes away is no news
    monitor.handle(object);
    // Argo's message of a failed step belongs to its end line, not here.
    step["phase"] = "Failed";
    step["message"] = "Error (exit code 1)";
    step["finishedAt"] = "2026-01-01T00:00:09Z";
    monitor.handle(object);
    // A node that has not started (verify-node) says nothing either.
    object["status"]["nodes"]["w1-300"]["message"] = "Unschedulable";
    monitor.handle(object);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "INFO " + REBUILD + " BEG rebuild-node",
                           "WARN " + REBUILD + " MESSAGE rebuild-node: ContainerCreating",
                           "WARN " + REBUILD +
                               " MESSAGE rebuild-node: ErrImagePull: pulling image \"x\"  [31mred",
                           "ERR  " + REBUILD + " END rebuild-node [Failed]",
                       }));
}

}  // namespace
}  // namespace vorl
