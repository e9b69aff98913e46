// The command-line parser, through vorl's own option tables: what each kind of
// word turns into, which command lines are syntax errors and with what
// message, and the layout of help and usage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/config_file.h"
#include "cli/parser.h"

namespace vorl::cli {
namespace {

// Splits text at each newline and drops the newline itself. The loop stops once start reaches the
// end, so a trailing newline adds no empty last line: "a\nb\n" gives {"a", "b"}. Inner empty lines
// are kept: "a\n\nb" gives {"a", "", "b"}. Empty text gives no lines at all.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // When no newline is left, the last piece runs to the end of the text.
        end = end == std::string::npos ? text.size() : end;
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Each test gets a fresh fixture and so a fresh parser built from vorl's own tables. Defaults a
// test replaces with set_default therefore never reach another test.
class CliParser : public ::testing::Test {
protected:
    // The help width is pinned to 78 so the layout checks do not depend on the terminal the tests
    // run in. TearDown sets it back to 0, so neither 78 nor a width a test set itself (118, 200)
    // is left behind for later tests.
    void SetUp() override { Parser::set_help_width_for_tests(78); }
    void TearDown() override { Parser::set_help_width_for_tests(0); }

    // Returns the parser's map of destination names to values, for example "activity" or "func",
    // not the words themselves.
    Value parse(std::vector<std::string> words) { return parser.parse(words); }

    Parser parser = build_parser("vorl");
};

// One command line, one key of its result and the value expected there. A line that must set
// several keys appears once per key.
struct ParseCase {
    std::vector<std::string> words;
    std::string key;
    Value expected;
};

TEST_F(CliParser, WordsBecomeArgumentMapEntries) {
    // The cases cover short, long, attached ("-ax", "--activity=x") and prefixed spellings; a
    // hidden option that still parses; the last of --dryrun and --no-dryrun winning; one-letter
    // flags written together; and "-1" taken as a value. -b means base_dir before the subcommand
    // and begin_stage after it, and aliases give the same func. Integers are read with surrounding
    // blanks and a sign, so " +7 " becomes 7. Defaults show as 20, ["Compute"], null and empty
    // arrays, and comment words are gathered around -f and after "--".
    const std::vector<ParseCase> cases = {
        {{"-a", "x", "ls"}, "activity", "x"},
        {{"--activity", "x", "ls"}, "activity", "x"},
        {{"--activity=x", "ls"}, "activity", "x"},
        {{"-ax", "ls"}, "activity", "x"},
        {{"--act", "x", "ls"}, "activity", "x"},  // unambiguous prefix
        {{"--inp", "f.yaml"}, "input_file", "f.yaml"},
        {{"-mh", "host1", "ls"}, "media_host", "host1"},  // hidden, still parsed
        {{"--media-h", "host1"}, "media_host", "host1"},
        {{"--dryrun", "ls"}, "dryrun", true},
        {{"--dry", "ls"}, "dryrun", true},
        {{"--dryrun", "--no-dryrun", "ls"}, "dryrun", false},
        {{"--no-dryrun", "--dryrun"}, "dryrun", true},
        {{"-wv"}, "verbose", true},  // one-letter flags written together
        {{"-wv"}, "write_input_file", true},
        {{"-l", "TRACE"}, "level", "TRACE"},
        {{"-c", "-1", "run"}, "concurrency", "-1"},  // a negative number is a value
        {{"ls"}, "func", "process_list"},
        {{"list-stages"}, "func", "process_list"},
        {{"la"}, "func", "process_list_activity"},
        {{"run", "-b", "deliver-product"}, "begin_stage", "deliver-product"},
        {{"-b", "/base", "run", "-b", "deliver-product"}, "base_dir", "/base"},
        {{"run", "-bpcd", "/d"}, "bootprep_config_dir", "/d"},
        {{"run", "-bc", "m.yaml"}, "bootprep_config_managed", "m.yaml"},
        {{"run", "-bm", "m.yaml"}, "bootprep_config_management", "m.yaml"},
        {{"run", "-cmrp", "35"}, "concurrent_management_rollout_percentage", 35},
        {{"run", "-cmrp", " +7 "}, "concurrent_management_rollout_percentage", 7},
        {{"run"}, "concurrent_management_rollout_percentage", 20},
        {{"run", "-s", "a", "b", "-f"}, "skip_stages", Value::array({"a", "b"})},
        {{"run", "-s", "a", "b", "-f"}, "force", true},
        {{"run", "-r", "a"}, "run_stages", Value::array({"a"})},
        {{"run"}, "run_stages", Value::array()},
        {{"run"}, "limit_managed_rollout", Value::array({"Compute"})},
        {{"run"}, "mask_recipe_prods", nullptr},
        {{"run"}, "site_vars", false},
        {{"run", "-mrp", "p1", "p2"}, "mask_recipe_prods", Value::array({"p1", "p2"})},
        {{"run", "--limit-managed", "x1"}, "limit_managed_rollout", Value::array({"x1"})},
        {{"resume"}, "comment", Value::array()},
        {{"resume", "two", "words"}, "comment", Value::array({"two", "words"})},
        {{"abort", "-f", "why", "not"}, "comment", Value::array({"why", "not"})},
        {{"abort", "why", "-f", "not"}, "comment", Value::array({"why", "not"})},
        {{"abort", "--", "-f"}, "comment", Value::array({"-f"})},
        {{"activity", "paused"}, "state", "paused"},
        {{"activity"}, "state", nullptr},
        {{"activity"}, "status", "n/a"},
        {{"activity", "--comment", "a note"}, "comment", "a note"},
        {{"workflow", "-d", "wf1", "wf2"}, "workflows", Value::array({"wf1", "wf2"})},
        {{"workflow", "-d"}, "debug", true},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        Value result = parse(c.words);
        // ASSERT returns from the whole test, so a missing key also skips the cases after it. The
        // dump shows what the map did hold.
        ASSERT_TRUE(result.contains(c.key)) << result.dump();
        EXPECT_EQ(result[c.key], c.expected);
    }
}

// Parsing no words at all is not an error and still yields every global key with its default, for
// example level "INFO" and dryrun false. func and other subcommand keys exist only once a
// subcommand is chosen.
TEST_F(CliParser, GlobalKeysAlwaysPresentSubcommandKeysOnlyForIt) {
    Value result = parse({});
    for (const char* key :
         {"input_file", "write_input_file", "activity", "concurrency", "base_dir", "state_dir",
          "media_dir", "media_host", "log_dir", "dryrun", "level", "verbose"}) {
        EXPECT_TRUE(result.contains(key)) << key;
    }
    EXPECT_FALSE(result.contains("func"));
    EXPECT_FALSE(result.contains("begin_stage"));
    EXPECT_EQ(result["level"], "INFO");
    EXPECT_EQ(result["dryrun"], false);

    // With list-stages chosen, run's begin_stage is still absent: only the chosen subcommand's
    // keys are added. help never becomes a key.
    Value ls = parse({"ls"});
    EXPECT_FALSE(ls.contains("begin_stage"));
    EXPECT_FALSE(ls.contains("help"));
}

// prog is the name the error is reported under. It is "vorl" while the top-level parser fails and
// "vorl <subcommand>" once a subcommand's parser does.
struct ErrorCase {
    std::vector<std::string> words;
    std::string message;
    std::string prog;
};

TEST_F(CliParser, SyntaxErrorsNameTheOffendingArgument) {
    // After a subcommand the prog uses its full name, so "ls extra" fails as "vorl list-stages". A
    // value that starts with a dash like "--dryrun" is not taken as an option's value, "1.5" is
    // not an int, and an ambiguous prefix lists its matches. A flag given an attached value
    // ("-fx", "--force=yes") is refused rather than split into further flags.
    const std::vector<ErrorCase> cases = {
        {{"--bogus", "ls"}, "unrecognized arguments: --bogus", "vorl"},
        {{"ls", "extra"}, "unrecognized arguments: extra", "vorl list-stages"},
        {{"frobnicate"},
         "argument subcommand: invalid choice: 'frobnicate' (choose from 'run', 'list-stages', "
         "'ls', 'resume', 'restart', 'abort', 'activity', 'list-activities', 'la', 'workflow')",
         "vorl"},
        {{"-a"}, "argument -a/--activity: expected one argument", "vorl"},
        {{"-a", "--dryrun"}, "argument -a/--activity: expected one argument", "vorl"},
        {{"-l", "DRYRUN"},
         "argument -l/--level: invalid choice: 'DRYRUN' (choose from 'CRITICAL', 'ERROR', "
         "'WARNING', 'INFO', 'DEBUG', 'TRACE')",
         "vorl"},
        {{"--m", "x"}, "ambiguous option: --m could match --media-dir, --media-host", "vorl"},
        {{"run", "-cmrp", "ten"},
         "argument -cmrp/--concurrent-management-rollout-percentage: invalid int value: 'ten'",
         "vorl run"},
        {{"run", "-cmrp", "1.5"},
         "argument -cmrp/--concurrent-management-rollout-percentage: invalid int value: '1.5'",
         "vorl run"},
        {{"run", "-r"}, "argument -r/--run-stages: expected at least one argument", "vorl run"},
        {{"run", "-mrs", "now"},
         "argument -mrs/--managed-rollout-strategy: invalid choice: 'now' (choose from "
         "'reboot', 'stage')",
         "vorl run"},
        {{"run", "-bp", "x"}, "ambiguous option: -bp could match -b, -bpcd", "vorl run"},
        {{"run", "-fx"}, "argument -f/--force: ignored explicit argument 'x'", "vorl run"},
        {{"run", "--force=yes"},
         "argument -f/--force: ignored explicit argument 'yes'",
         "vorl run"},
        {{"activity", "sleeping"},
         "argument state: invalid choice: 'sleeping' (choose from 'in_progress', "
         "'waiting_admin', 'paused', 'debug', 'blocked')",
         "vorl activity"},
        {{"activity", "paused", "debug"}, "unrecognized arguments: debug", "vorl activity"},
        {{"activity", "--status", "ok"},
         "argument --status: invalid choice: 'ok' (choose from 'Succeeded', 'Failed', "
         "'Running', 'n/a', 'restart', 'resume', 'abort')",
         "vorl activity"},
        {{"-mh"}, "argument -mh/--media-host: expected one argument", "vorl"},
    };
    // Besides the message and prog, the error's full text must start with that prog's usage line
    // and end with the "prog: error: message" line, with the usage between them.
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        try {
            parse(c.words);
            // ADD_FAILURE, unlike FAIL, does not return, so the remaining cases still run when one
            // parses without error.
            ADD_FAILURE() << "no error";
        } catch (const UsageError& error) {
            EXPECT_EQ(error.what(), c.message);
            EXPECT_EQ(error.prog, c.prog);
            EXPECT_TRUE(error.text().starts_with("usage: " + c.prog + " ")) << error.text();
            EXPECT_TRUE(error.text().ends_with("\n" + c.prog + ": error: " + c.message + "\n"));
        }
    }
}

TEST_F(CliParser, HelpAtEitherLevelIsThatLevelsHelp) {
    // HelpRequested carries the help of the level where -h or a prefix of --help appeared. Before
    // the subcommand this is vorl's own help even when a subcommand follows; after it, the
    // subcommand's help. "--bogus -h" shows that help is reported instead of the unrecognized
    // argument.
    for (const auto& [words, start] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"-h"}, "usage: vorl [-h]"},
             {{"--help", "ls"}, "usage: vorl [-h]"},
             {{"--bogus", "-h"}, "usage: vorl [-h]"},  // help wins over later complaints
             {{"-a", "x", "ls", "-h"}, "usage: vorl list-stages [-h]"},
             {{"ls", "--he"}, "usage: vorl list-stages [-h]"},
             {{"run", "-h"}, "usage: vorl run [-h]"},
         }) {
        SCOPED_TRACE(::testing::PrintToString(words));
        try {
            parse(words);
            ADD_FAILURE() << "no help";
        } catch (const HelpRequested& help) {
            EXPECT_TRUE(help.text.starts_with(start)) << help.text;
        }
    }
}

// At width 78 the usage wraps with continuation lines aligned under the first option after "usage:
// vorl ". Subcommand choices show aliases as "name|alias", and help texts start in column 24.
TEST_F(CliParser, TopLevelHelpLayout) {
    const std::string help = parser.format_help();
    const std::string expected_start =
        "usage: vorl [-h] [-i INPUT_FILE] [-w] [-a ACTIVITY] [-c CONCURRENCY]\n"
        "            [-b BASE_DIR] [-s STATE_DIR] [-m MEDIA_DIR] [--log-dir LOG_DIR]\n"
        "            [-l {CRITICAL,ERROR,WARNING,INFO,DEBUG,TRACE}] [--no-status]\n"
        "            [--version]\n"
        "            {run,activity,list-stages|ls,resume,restart,abort,list-activities|la,"
        "workflow}\n"
        "            ...\n"
        "\n"
        "The MIREL VORL CLI.\n"
        "\n"
        "options:\n"
        "  -h, --help            show this help message and exit\n"
        "  -i INPUT_FILE, --input-file INPUT_FILE\n"
        "                        YAML input file used to provide arguments to `vorl`.\n"
        "                        Command line arguments will override entries in the\n"
        "                        input file. Can also be set via the VORL_INPUT_FILE\n"
        "                        environment variable.\n";
    // Only the start of the help is compared exactly; the subcommand section and the hidden
    // options are checked by the searches below.
    EXPECT_EQ(help.substr(0, expected_start.size()), expected_start);
    // In the subcommand section, aliases appear in parentheses after the name, and each
    // description wraps under column 24.
    EXPECT_NE(help.find("\nsubcommands:\n"
                        "  {run,activity,list-stages|ls,resume,restart,abort,list-activities|la,"
                        "workflow}\n"
                        "    run                 Run VORL stages to execute install, upgrade "
                        "and/or\n"
                        "                        deploy operations for a given activity.\n"
                        "    list-stages (ls)    List VORL stage information and status for a "
                        "given\n"),
              std::string::npos)
        << help;
    // Hidden options appear nowhere.
    for (const char* hidden : {"--media-host", "-mh", "--dryrun", "--no-dryrun", "--verbose"}) {
        // Hidden options still parse (see the first test) but may not appear anywhere, even inside
        // a longer word.
        EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
    }
    // The help ends with exactly one newline.
    EXPECT_TRUE(help.ends_with("\n"));
    EXPECT_FALSE(help.ends_with("\n\n"));
    // Reflowed help texts fit; only an unbreakable invocation may stick out.
    for (const std::string& line : split(help)) {
        // Lines indented by 24 blanks are reflowed help text and must fit in 78 columns.
        // Invocation lines like "-i INPUT_FILE, --input-file INPUT_FILE" are not broken and may be
        // longer.
        if (line.starts_with(std::string(24, ' '))) {
            EXPECT_LE(line.size(), 78u) << line;
        }
    }
}

TEST_F(CliParser, HelpFollowsTheTerminalWidth) {
    // This overrides the fixture's 78 for this test only, since TearDown resets the width. At 118
    // more usage groups fit on the first line. The longest line must exceed 78, showing the wider
    // width was used, yet stay within 118.
    Parser::set_help_width_for_tests(118);
    const std::string wide = parser.format_help();
    EXPECT_TRUE(
        wide.starts_with("usage: vorl [-h] [-i INPUT_FILE] [-w] [-a ACTIVITY] "
                         "[-c CONCURRENCY] [-b BASE_DIR] [-s STATE_DIR] [-m MEDIA_DIR]\n"))
        << wide;
    std::size_t longest = 0;
    for (const std::string& line : split(wide)) {
        longest = std::max(longest, line.size());
    }
    EXPECT_GT(longest, 78u);
    EXPECT_LE(longest, 118u);
}

TEST_F(CliParser, RunHelpKeepsItsLineBreaksAndListsTheStages) {
    // Even at width 200, run's help keeps its own line breaks, so the -r text still breaks after
    // "is not".
    Parser::set_help_width_for_tests(200);  // no reflowing even when wide
    // The entry for "run" is dereferenced without a check; the parser always defines that
    // subcommand.
    const Parser& run = *parser.find_subcommand("run")->parser;
    const std::string help = run.format_help();
    EXPECT_NE(help.find("                        Run the specified stages only. This argument "
                        "is not\n"
                        "                        compatible with `-b`, `-e`, or `-s`.\n"),
              std::string::npos)
        << help;
    // The stage list: name column as wide as the longest name, a blank on
    // each side of every cell, no frame and no heading.
    const std::size_t epilog = help.find("\nValid stages:\n");
    ASSERT_NE(epilog, std::string::npos) << help;
    // 15 is the length of "\nValid stages:\n", so the text starts at the first table row.
    std::vector<std::string> lines = split(help.substr(epilog + 15));
    // 11 rows, one per stage. The help's final newline adds no empty line because split drops it.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_TRUE(lines[0].starts_with(" process-media               Inventory and extract"));
    EXPECT_TRUE(lines[10].starts_with(" post-install-check          Perform post-install checks "));
    // Every row having the same width and ending in a blank means each cell, including the last,
    // is padded to its column's widest entry plus one blank.
    for (const std::string& line : lines) {
        EXPECT_EQ(line.size(), lines[0].size()) << line;
        EXPECT_TRUE(line.ends_with(" ")) << line;
    }
}

TEST_F(CliParser, SubcommandUsageShowsPositionals) {
    // Optional positionals that take any number of words show as "[name ...]". A positional with
    // choices shows its choice list in brackets. activity's usage wraps at 78, aligned under the
    // first option after "usage: vorl activity ".
    EXPECT_EQ(parser.find_subcommand("abort")->parser->format_usage(),
              "usage: vorl abort [-h] [-f] [comment ...]\n");
    EXPECT_EQ(parser.find_subcommand("ls")->parser->format_usage(),
              "usage: vorl list-stages [-h] [-o {json,yaml}]\n");
    EXPECT_EQ(parser.find_subcommand("workflow")->parser->format_usage(),
              "usage: vorl workflow [-h] [--debug] [-o {json,yaml}] [workflows ...]\n");
    EXPECT_EQ(parser.find_subcommand("activity")->parser->format_usage(),
              "usage: vorl activity [-h] [--time TIME] [--create] [--comment COMMENT]\n"
              "                     [--status {Succeeded,Failed,Running,n/a,restart,resume,"
              "abort}]\n"
              "                     [--argo-workflow-id ARGO_WORKFLOW_ID] [-o {json,yaml}]\n"
              "                     [--html HTML]\n"
              "                     [{in_progress,waiting_admin,paused,debug,blocked}]\n");
}

// set_default takes effect on the next parse, and words on the command line still win. A key no
// option uses, like extra_key, is passed through into the result.
TEST_F(CliParser, DefaultsCanBeReplacedBetweenParses) {
    EXPECT_EQ(parse({"ls"})["activity"], nullptr);
    parser.set_default("activity", "from-env");
    parser.set_default("extra_key", 5);
    EXPECT_EQ(parse({"ls"})["activity"], "from-env");
    EXPECT_EQ(parse({"ls"})["extra_key"], 5);
    EXPECT_EQ(parse({"-a", "cli", "ls"})["activity"], "cli");

    // find_subcommand gives only const access, so const_cast is used to change run's defaults in
    // place; the fresh parser per test keeps this change local.
    Parser& run = const_cast<Parser&>(*parser.find_subcommand("run")->parser);
    // A text default for an int option is converted as if it had been typed: "45" becomes 45, and
    // "many" makes a parse without -cmrp fail. When -cmrp is given, the bad default is never
    // converted.
    run.set_default("concurrent_management_rollout_percentage", "45");
    EXPECT_EQ(parse({"run"})["concurrent_management_rollout_percentage"], 45);
    run.set_default("concurrent_management_rollout_percentage", "many");
    EXPECT_THROW(parse({"run"}), UsageError);  // text read as if typed
    EXPECT_EQ(parse({"run", "-cmrp", "3"})["concurrent_management_rollout_percentage"], 3);
    // Defaults skip the choices check, so a strategy that could not be typed still passes through
    // unchanged.
    run.set_default("managed_rollout_strategy", "sideways");  // choices not checked
    EXPECT_EQ(parse({"run", "-cmrp", "3"})["managed_rollout_strategy"], "sideways");
    // A subcommand's extra entry does not replace a global value.
    run.set_default("activity", "sneaky");
    EXPECT_EQ(parse({"-a", "cli", "run", "-cmrp", "3"})["activity"], "cli");
}

// invertable_argument throws std::invalid_argument unless it gets a default and exactly one option
// string starting with "--". A valid definition gets a "--no-" partner after the original, so
// --color yields {"--color", "--no-color"}.
TEST(InvertableArgument, RefusesBadDefinitions) {
    EXPECT_NO_THROW(invertable_argument({"--dryrun"}, "dryrun", false, false, ""));
    // Turns each definition into the text of its invalid_argument, or "no error" when nothing is
    // thrown, so every case is one string comparison.
    auto message = [](auto&& make) {
        try {
            make();
        } catch (const std::invalid_argument& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([] { invertable_argument({"--dryrun"}, "dryrun", std::nullopt, false, ""); }),
              "You must provide a default with Yes/No action");
    EXPECT_EQ(message([] {
                  invertable_argument({"-d", "--dryrun"}, "dryrun", true, false, "");
              }),
              "Only single argument is allowed with YesNo action");
    EXPECT_EQ(message([] { invertable_argument({"-d"}, "dryrun", true, false, ""); }),
              "Yes/No arguments must be prefixed with --");
    Argument argument = invertable_argument({"--color"}, "color", true, false, "");
    EXPECT_EQ(argument.option_strings, (std::vector<std::string>{"--color", "--no-color"}));
}

TEST(WrapText, BreaksAtBlanksAndCutsLongWords) {
    // Runs of blanks, tabs and newlines act as one break and are dropped at both ends. A line
    // holds at most width characters, and a word longer than width is cut. "a abcdefgh" at width 4
    // first fills "a ab", then "cdef", then "gh". Empty text gives no lines.
    EXPECT_EQ(wrap_text("aa bb cc", 5), (std::vector<std::string>{"aa bb", "cc"}));
    EXPECT_EQ(wrap_text("  aa\n\tbb  ", 80), (std::vector<std::string>{"aa bb"}));
    EXPECT_EQ(wrap_text("a abcdefgh", 4), (std::vector<std::string>{"a ab", "cdef", "gh"}));
    EXPECT_EQ(wrap_text("", 4), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace vorl::cli
