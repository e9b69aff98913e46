/*
 * Unit tests for reading, writing, backing up and replacing the per-activity YAML file. Text goes
 * in through parse_activity_file and comes out of render_activity_file from a History. The tests
 * check that the two round-trip and that a split parse agrees with a single one. They also check
 * which exception type each malformed shape, several activities or a foreign tag raises. The file
 * tests work in a fresh TempDir and count its entries afterwards, so that no temporary or extra
 * file is left behind.
 */
#include "activity/activity_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "yaml/yaml.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;

// A scratch directory removed with all its contents on destruction; the process id plus a
// per-process counter keeps names apart between test processes and between TempDirs in one run.
class TempDir {
public:
    TempDir() {
        m_path = fs::temp_directory_path() /
                 fmt::format("vorl-activity-file-{}-{}", ::getpid(), counter()++);
        fs::create_directories(m_path);
    }
    ~TempDir() { fs::remove_all(m_path); }
    const fs::path& path() const { return m_path; }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    fs::path m_path;
};

// Reads in binary mode so that bytes such as NUL and CR come back unchanged.
std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each of these must be CorruptActivityFile: an empty or comment-only text, a top level that is a
// list, text or empty mapping, and a single activity whose value is a list, text or null.
TEST(ActivityFile, ShapesHandledAsCorrupt) {
    for (const char* text : {"", "# only a comment\n", "- a\n- b\n", "just text\n", "{}\n",
                             "a1: [1, 2]\n", "a1: text\n", "a1:\n"}) {
        EXPECT_THROW(parse_activity_file(text, "f.yaml"), CorruptActivityFile) << text;
    }
}

// The CorruptActivityFile handler comes before ActivityError, so a corrupt error fails the test
// there instead of reaching the message check.
TEST(ActivityFile, SeveralActivitiesAreRefusedButNotCorrupt) {
    try {
        parse_activity_file("a1: {}\nb2: {}\n", "/s/activity_dict.yaml");
        FAIL();
    } catch (const CorruptActivityFile&) {
        FAIL() << "must not be handled as corrupt";
    } catch (const ActivityError& error) {
        EXPECT_STREQ(error.what(),
                     "/s/activity_dict.yaml contains multiple activities.  Remove any manual "
                     "modifications, or remove the file, and try again.");
    }
}

TEST(ActivityFile, TextThatIsNotYamlOrHasAForeignTagIsAParseError) {
    // An unclosed flow list, a tag other than the handler tags, and a 0xff byte, which never
    // occurs in UTF-8, must each surface as yaml::ParseError rather than an activity error.
    EXPECT_THROW(parse_activity_file("a1: [\n", "f.yaml"), yaml::ParseError);
    EXPECT_THROW(parse_activity_file("a1: !secret x\n", "f.yaml"), yaml::ParseError);
    EXPECT_THROW(parse_activity_file("a1:\n  start: \"\xff\"\n", "f.yaml"), yaml::ParseError);
}

TEST(ActivityFile, ReadsStatesAndAnyHandlerTag) {
    const char* text =
        "a1:\n"
        "  start: '2023-06-01t10:00:03'\n"
        "  states:\n"
        "    '2023-06-01t10:00:03':\n"
        "      args:\n"
        "        func: !!python/name:old.module.process_install ''\n"
        "    2023-06-01 10:06:41:\n"
        "      args:\n"
        "        func: !vorl/handler:cli.process_activity ''\n";
    // The quoted key with a lowercase t and the unquoted key with a space both stay text keys.
    // Both tag kinds yield the name after the last dot, and the old tag is kept in its expanded
    // form.
    ActivityFileContent content = parse_activity_file(text, "f.yaml");
    EXPECT_EQ(content.name, "a1");
    ASSERT_EQ(content.states.size(), 2u);
    const Value& old_func = content.states["2023-06-01t10:00:03"]["args"]["func"];
    EXPECT_EQ(func_handler_name(old_func), "process_install");
    EXPECT_EQ(yaml::as_tagged_scalar(old_func)->tag,
              "tag:yaml.org,2002:python/name:old.module.process_install");
    EXPECT_EQ(func_handler_name(content.states["2023-06-01 10:06:41"]["args"]["func"]),
              "process_activity");
    // An activity with no states key gives a null states value, not an empty mapping.
    EXPECT_TRUE(parse_activity_file("a1: {}\n", "f.yaml").states.is_null());
}

TEST(ActivityFile, WrittenFormIsSortedQuotedAndTagged) {
    History history;
    Value entry = activity_new_state();
    entry["state"] = "in_progress";
    entry["status"] = "Succeeded";
    entry["session"] = "s1";
    entry["workflow_id"] = "w1";
    entry["comment"] = "Run process-media";
    entry["command"] = "vorl -a a1 run";
    entry["timestamp"] = "2023-06-01t10:00:03";
    entry["args"] = state_args(Value{{"activity", "a1"},
                                     {"func", "process_install"},
                                     {"skip_stages", Value::array()},
                                     {"limit_managed_rollout", {"Compute"}},
                                     {"dryrun", false},
                                     {"concurrency", nullptr},
                                     {"cmrp", 20}});
    history.store("2023-06-01t10:00:03", entry);
    Value closing = activity_new_state();
    closing["state"] = "waiting_admin";
    closing["command"] = "vorl -a a1 run";
    closing["args"] =
        Value{{"func", yaml::tagged_scalar("tag:yaml.org,2002:python/name:old.process_install")}};
    history.store("2023-06-01t10:14:20", closing);

    // Keys come out sorted at every level, timestamp-like texts are single-quoted so they stay
    // text, and the plain func name gains the vorl/handler:cli tag. The existing python/name tag
    // is written in its !! short form, and start is the first state's key. Fields the second entry
    // never set appear as null.
    const std::string expected =
        "a1:\n"
        "  start: '2023-06-01t10:00:03'\n"
        "  states:\n"
        "    '2023-06-01t10:00:03':\n"
        "      args:\n"
        "        activity: a1\n"
        "        cmrp: 20\n"
        "        concurrency: null\n"
        "        dryrun: false\n"
        "        func: !vorl/handler:cli.process_install ''\n"
        "        limit_managed_rollout:\n"
        "        - Compute\n"
        "        skip_stages: []\n"
        "      command: vorl -a a1 run\n"
        "      comment: Run process-media\n"
        "      session: s1\n"
        "      state: in_progress\n"
        "      status: Succeeded\n"
        "      timestamp: '2023-06-01t10:00:03'\n"
        "      workflow_id: w1\n"
        "    '2023-06-01t10:14:20':\n"
        "      args:\n"
        "        func: !!python/name:old.process_install ''\n"
        "      command: vorl -a a1 run\n"
        "      comment: null\n"
        "      session: null\n"
        "      state: waiting_admin\n"
        "      status: null\n"
        "      workflow_id: null\n";
    const std::string written = render_activity_file(history, "a1");
    EXPECT_EQ(written, expected);

    // It reads back to the same history, tags included; `timestamp` and
    // `create` mean nothing when read back and are dropped.
    History again;
    // The status callback gives a default WorkflowStatus for every workflow it is asked about.
    again.load_states(parse_activity_file(written, "f.yaml").states,
                      [](const std::string&) { return WorkflowStatus{}; });
    std::string without_timestamp = expected;
    const std::string timestamp_line = "      timestamp: '2023-06-01t10:00:03'\n";
    // Only the first entry had a timestamp line, so removing that one line gives the expected
    // re-render.
    without_timestamp.erase(without_timestamp.find(timestamp_line), timestamp_line.size());
    EXPECT_EQ(render_activity_file(again, "a1"), without_timestamp);
}

// Parsing in parts must give exactly what one parse gives, and every text
// that the parts cannot handle must still parse (or fail) as one.
TEST(ActivityFile, ParsingInPartsMatchesOneParse) {
    // Forty entries keyed 10:00:00 to 10:39:00. The session changes every seventh entry, every
    // fifth comment spans three lines with an indented one, and the 120-character command folds,
    // so entry boundaries cannot be found line by line.
    History history;
    for (int i = 0; i < 40; ++i) {
        Value entry = activity_new_state();
        entry["state"] = "in_progress";
        entry["session"] = fmt::format("s{}", i / 7);
        entry["comment"] = i % 5 == 0 ? "multi\nline\n    with an indented line" : "Run x";
        entry["command"] = std::string(120, 'c');  // folded over two lines
        entry["args"] = state_args(Value{{"func", "process_install"}, {"list", {"a", "b"}}});
        history.store(fmt::format("2023-06-01t10:{:02d}:00", i), entry);
    }
    const std::string canonical = render_activity_file(history, "a1");
    // Everything from the second entry on, without the activity and states header lines.
    const std::string tail = canonical.substr(canonical.find("    '2023-06-01t10:01:00'"));
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"canonical", canonical},
        {"comments and blank lines",
         "a1:\n  start: x\n  states:\n    # a note\n\n    '2023-06-01t10:00:00': {a: 1}\n"
         "    '2023-06-01t10:00:01':\n      b: 2\n    # end\n"},
        {"alias across entries",
         "a1:\n  start: x\n  states:\n    k1: &shared {a: 1}\n    k2: {b: 2}\n    k3: *shared\n"},
        {"the same key twice",
         "a1:\n  start: x\n  states:\n    k1: {a: 1}\n    k2: {b: 2}\n    k1: {c: 3}\n"},
        {"a quoted text over lines at entry depth",
         "a1:\n  start: x\n  states:\n    k1: {a: \"one\n    k2: two\"}\n    k3: {b: 2}\n"},
        {"states not last", "a1:\n  start: x\n  states:\n    k1: {a: 1}\n  other: y\n"},
        {"states a list", "a1:\n  start: x\n  states:\n    - a\n    - b\n"},
        {"two activities", "a1:\n  start: x\n  states:\n    k1: {a: 1}\nb2: {}\n"},
        {"flow states", "a1:\n  start: x\n  states: {k1: {a: 1}}\n"},
        {"a foreign tag late", "a1:\n  start: x\n  states:\n    k1: {a: 1}\n    k2: !x {b: 2}\n"},
        {"a broken part", "a1:\n  start: x\n  states:\n    k1: {a: 1}\n    k2: [\n"},
        {"a document end", "a1:\n  start: x\n  states:\n    k1: {a: 1}\n...\n"},
        {"the header only", "a1:\n  start: x\n  states:\n"},
        {"tail without header", tail},
        {"a deeper first line",
         "a1:\n  start: x\n  states:\n        k0:\n    k1: debug\n      more\n"},
        {"an anchored entry without a key",
         "a1:\n  start: x\n  states:\n    k1: {a: 1}\n    &x\n      b: 2\n"},
    };
    // The written layout, with or without notes, takes the parallel path.
    EXPECT_TRUE(parse_in_parts(canonical, "f.yaml", 3).has_value());
    // Comments and blank lines between entries still allow the split; an alias that refers to an
    // anchor in another entry does not, and parse_in_parts returns nullopt.
    EXPECT_TRUE(parse_in_parts(texts[1].second, "f.yaml", 3).has_value());
    EXPECT_FALSE(parse_in_parts(texts[2].second, "f.yaml", 3).has_value());

    for (const auto& [name, text] : texts) {
        std::optional<ActivityFileContent> whole;
        std::string whole_error;
        try {
            // The whole result and its error come from options {size_t(-1), 1}; each split parse
            // below uses {0, parts} with 2, 3 and 7 parts.
            whole = parse_activity_file(text, "f.yaml", {std::size_t(-1), 1});
        } catch (const std::exception& error) {
            whole_error = error.what();
        }
        for (unsigned parts : {2u, 3u, 7u}) {
            try {
                ActivityFileContent split = parse_activity_file(text, "f.yaml", {0, parts});
                ASSERT_TRUE(whole.has_value()) << name << ": one parse failed with " << whole_error;
                EXPECT_EQ(split.name, whole->name) << name;
                EXPECT_EQ(split.states, whole->states) << name;
                // Comparing the dumps as well checks that entries come out in the same order.
                EXPECT_EQ(split.states.dump(), whole->states.dump()) << name << " (order)";
            } catch (const std::exception& error) {
                // A split parse may fail only where the single parse failed, and with the same
                // message text.
                EXPECT_FALSE(whole.has_value()) << name << ": only the split parse failed";
                EXPECT_EQ(error.what(), whole_error) << name;
            }
        }
    }
}

TEST(ActivityFile, EmptyHistoryStartsNow) {
    History empty;
    const std::string written = render_activity_file(empty, "a1");
    // Only the text up to start's value is checked, since an empty history has no first state key
    // to supply it; states is written as an empty flow mapping.
    EXPECT_EQ(written.substr(0, 13), "a1:\n  start: ");
    EXPECT_NE(written.find("  states: {}\n"), std::string::npos);
}

TEST(ActivityFile, StateArgsKeepsAnExistingTagAndCopiesDeeply) {
    // A func that already carries a tag must pass through state_args unchanged. A plain string
    // func gets tagged and still names the same handler, and a null func gives an empty name.
    const Value tagged = yaml::tagged_scalar("!x.process_abort");
    EXPECT_EQ(state_args(Value{{"func", tagged}})["func"], tagged);
    EXPECT_EQ(state_args(Value{{"a", 1}}), (Value{{"a", 1}}));
    EXPECT_EQ(func_handler_name(state_args(Value{{"func", "process_list"}})["func"]),
              "process_list");
    EXPECT_EQ(func_handler_name(Value("process_list")), "process_list");
    EXPECT_EQ(func_handler_name(Value()), "");
}

TEST(ActivityFile, BackUpTakesTheFirstFreeNumberAndCopiesBytes) {
    TempDir dir;
    const fs::path file = dir.path() / "activity_dict.yaml";
    // Fourteen bytes including a leading NUL, so the length is given explicitly; the copy is
    // compared byte for byte.
    const std::string content("\x00\xff odd bytes\r\n", 14);
    std::ofstream(file, std::ios::binary) << content;
    EXPECT_EQ(back_up_activity_file(file), dir.path() / "activity_dict.yaml.0");
    EXPECT_EQ(back_up_activity_file(file), dir.path() / "activity_dict.yaml.1");
    fs::remove(dir.path() / "activity_dict.yaml.0");
    // Backups take the lowest free number, so once .0 is removed it is the next target again even
    // though .1 exists.
    EXPECT_EQ(back_up_activity_file(file), dir.path() / "activity_dict.yaml.0");
    EXPECT_EQ(slurp(dir.path() / "activity_dict.yaml.0"), content);
    // With .0 through .999 all taken, the next backup returns .999 and overwrites its old content
    // with the file's bytes.
    for (int n = 2; n < 1000; ++n) {
        std::ofstream(dir.path() / fmt::format("activity_dict.yaml.{}", n)) << "old";
    }
    EXPECT_EQ(back_up_activity_file(file), dir.path() / "activity_dict.yaml.999");
    EXPECT_EQ(slurp(dir.path() / "activity_dict.yaml.999"), content);
}

TEST(ActivityFile, WriteReplacesTheWholeFile) {
    TempDir dir;
    const fs::path file = dir.path() / "activity_dict.yaml";
    // The old content is longer than the new text, so any leftover byte would show in the
    // comparison; a count of one directory entry shows that no temporary file remains.
    std::ofstream(file) << std::string(10000, 'x');
    write_activity_file(file, "a1: {}\n");
    EXPECT_EQ(slurp(file), "a1: {}\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A disk that fills up halfway through the write: the file size limit makes
// the write fail with EFBIG once the new text passes 4 KiB.
TEST(ActivityFile, FailedWriteLeavesThePreviousFileIntact) {
    TempDir dir;
    const fs::path file = dir.path() / "activity_dict.yaml";
    std::ofstream(file) << "a1: {}\n";

    // SIGXFSZ is ignored so that passing the limit makes the write fail with EFBIG instead of
    // ending the process; the limit and the handler are both restored before any expectation is
    // checked.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool threw = false;
    try {
        write_activity_file(file, "a1:\n" + std::string(100000, '#') + "\n");
    } catch (const std::exception&) {
        threw = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous_handler);

    EXPECT_TRUE(threw);
    EXPECT_EQ(slurp(file), "a1: {}\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "the temporary file must be removed";
}

}  // namespace
}  // namespace vorl
