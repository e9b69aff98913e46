/*
 * Each test gets a fresh directory made by mkdtemp, holding state, media and log subdirectories,
 * and the install log is started there. The global command runner is swapped for a
 * FakeCmdInterface whose responder is answer(), and TearDown puts the old runner back and deletes
 * the directory. answer() reads `cluster` at the moment each command runs, so a test can change it
 * between steps. It sends catalogue and user-secret lookups back as FakeCluster fields and fakes
 * git (clone, ls-remote, remote, checkout) against the state directory. log_lines, commands and
 * git_commands then read back what happened.
 */
#pragma once

// A fixture for the site variable tests: a temporary state directory, the
// install log, a run configuration and a recording fake runner that answers
// kubectl and git from small tables.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "config/config.h"
#include "logging/install_logger.h"
#include "runner/fake_cmd_interface.h"
#include "site/git.h"
#include "support/shellsplit.h"

namespace vorl::site_test {

namespace fs = std::filesystem;

// A missing file yields an empty text, because nothing is read into `text`; binary mode keeps line
// endings byte for byte.
inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parent directories are created first, so a path under a new directory works; the file is
// truncated and rewritten on each call.
inline void spit(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A successful run with exit status 0 and an empty stderr; the argument vector is the shell_split
// of the command text.
inline RunOutput ok(const FakeCmdInterface::Call& call, std::string out = {}) {
    return RunOutput{call.cmd, shell_split(call.cmd), 0, std::move(out), ""};
}

// Exit status 1 and an empty stdout, with `err` as stderr; callers throw it so the code under test
// sees a failed command.
inline RunException failure(const FakeCmdInterface::Call& call, std::string err) {
    return RunException(fmt::format("Command '{}' returned non-zero exit status 1.", call.cmd),
                        call.cmd, shell_split(call.cmd), 1, "", std::move(err));
}

// A fake cluster behind the fake runner: the catalogue, the user-name secret
// and a recipe repository whose clone is a directory the fake writes.
struct FakeCluster {
    // Empty data by default, so the catalogue lists no products unless a test sets its own JSON.
    std::string catalog_json = R"({"data": {}})";
    // Setting this to nullopt makes the secret lookup in answer() throw a NotFound failure instead
    // of answering.
    std::optional<std::string> user_b64 = "ZmVucmljLWFkbWlu";  // fenric-admin
    // Ref lines of ls-remote ("<sha>\t<ref>") and product_vars.yaml per ref
    // (no entry: the ref has no such file).
    std::vector<std::string> refs = {"HEAD", "refs/heads/main"};
    // Keys may be full ref names or short branch names; checkout matches "main" against both
    // "main" and "refs/heads/main".
    std::map<std::string, std::string> vars_of_ref;
    // Reported as the HEAD branch when a git remote command longer than four words is answered.
    std::string default_branch = "main";
    // When true, every git command with at least four words throws, before the verb is looked at.
    bool git_fails = false;
};

class SiteFixture : public ::testing::Test {
protected:
    // Logging is reset before the new log file is set up, so no records from an earlier test end
    // up in this one.
    void SetUp() override {
        logging::reset_for_tests();
        logging::shorten_log_status();
        // mkdtemp rewrites the X's in place, so the pattern must be a writable char array and not
        // a string literal.
        char pattern[] = "/tmp/vorl-site-XXXXXX";
        dir = mkdtemp(pattern);
        state_dir = dir / "state";
        media_dir = dir / "media";
        fs::create_directories(state_dir);
        fs::create_directories(media_dir);
        fs::create_directories(dir / "log");
        logging::install_logger_file_init(dir / "log", "20260101000000", false);
        Git::reset_for_tests();
        auto runner = std::make_unique<FakeCmdInterface>();
        // A non-owning pointer; it stays valid only while CmdMgr owns the runner, which lasts
        // until TearDown.
        fake = runner.get();
        fake->responder = [this](const FakeCmdInterface::Call& call) { return answer(call); };
        // The replaced runner is kept so that TearDown can restore it.
        m_previous = CmdMgr::replace_for_tests(std::move(runner));
        ::unsetenv("VORL_ADMIN_KUBECONFIG");
        ::unsetenv("VORL_API_GATEWAY");
    }
    void TearDown() override {
        // The runner is restored and the logger reset before remove_all, so the directory is
        // deleted last.
        CmdMgr::replace_for_tests(std::move(m_previous));
        Git::reset_for_tests();
        logging::reset_for_tests();
        fs::remove_all(dir);
    }

    // Each call replaces m_config, so a Config reference from an earlier call dangles. Keys in
    // `extra` are assigned after the base ones and override them, for example a different
    // state_dir.
    Config& config(Value extra = Value::object(), bool dryrun = false) {
        m_config = std::make_unique<Config>();
        Value args{{"activity", "a1"},
                   {"state_dir", state_dir.string()},
                   {"log_dir", (dir / "log").string()},
                   {"dryrun", dryrun}};
        for (auto& [key, value] : extra.items()) {
            args[key] = value;
        }
        m_config->set_args(args);
        return *m_config;
    }

    // Log records (level and message), debug included when asked.
    std::vector<std::string> log_lines(bool with_debug = true) {
        // The log sits in the run subdirectory whose name is the stamp passed to
        // install_logger_file_init in SetUp.
        std::ifstream in(dir / "log" / "20260101000000" / "install.log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            // A record starts with a digit. Any other line continues the previous record and is
            // appended with a newline; such a line before the first record is dropped.
            if (line.empty() || line[0] < '0' || line[0] > '9') {
                if (!out.empty()) {
                    out.back() += "\n" + line;  // a further line of a multi-line record
                }
                continue;
            }
            // Cuts the leading stamp up to the first space and keeps "LEVEL message". A line with
            // no space gives npos + 1 == 0, so the whole line is kept.
            std::string record = line.substr(line.find(' ') + 1);
            if (with_debug || !record.starts_with("DBG ")) {
                out.push_back(record);
            }
        }
        return out;
    }

    // Command texts in the order the fake received them.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const auto& call : fake->calls) {
            out.push_back(call.cmd);
        }
        return out;
    }

    // Commands run in the recipe clone or the state directory, without the
    // "git -C <dir>" prefix, as "<dir relative to state>: <command>".
    std::vector<std::string> git_commands() const {
        std::vector<std::string> out;
        for (const auto& call : fake->calls) {
            std::vector<std::string> words = shell_split(call.cmd);
            // Only commands of the form "git -C <dir> ..." are kept, so words[2] is the directory.
            if (words.size() < 3 || words[0] != "git") {
                continue;
            }
            // For example, "git -C <state>/clone fetch origin" becomes "clone: fetch origin".
            std::string where = fs::relative(words[2], state_dir).string();
            std::string rest;
            for (std::size_t i = 3; i < words.size(); ++i) {
                rest += (i > 3 ? " " : "") + words[i];
            }
            out.push_back(where + ": " + rest);
        }
        return out;
    }

    // The substring checks on the whole command run before the git dispatch, so a git command that
    // mentions the catalogue or the user secret is answered as that lookup.
    RunOutput answer(const FakeCmdInterface::Call& call) {
        std::vector<std::string> words = shell_split(call.cmd);
        if (call.cmd.find("dovra-product-catalog") != std::string::npos) {
            return ok(call, cluster.catalog_json);
        }
        if (call.cmd.find("fenric_username") != std::string::npos) {
            if (!cluster.user_b64) {
                throw failure(call, "Error from server (NotFound): secrets not found");
            }
            return ok(call, *cluster.user_b64);
        }
        if (words.size() >= 4 && words[0] == "git") {
            if (cluster.git_fails) {
                throw failure(call, "fatal: unable to access the repository");
            }
            // words[0..2] are "git -C <dir>", so the verb is the fourth word.
            const std::string& verb = words[3];
            fs::path clone = state_dir / "hpc-mirel-software-recipe";
            if (verb == "clone") {
                // In "git -C <dir> clone <url> <target>", words[5] is the target; creating it
                // stands in for the clone.
                fs::create_directories(words[5]);
                return ok(call);
            }
            if (verb == "ls-remote") {
                std::string out;
                for (const std::string& ref : cluster.refs) {
                    // One "<sha>\t<ref>" line per ref, joined without a trailing newline.
                    out += (out.empty() ? "" : "\n") + std::string("0123abcd\t") + ref;
                }
                return ok(call, out);
            }
            // A bare "git -C <dir> remote" lists remotes; any longer remote command gets the
            // "show"-style text with the HEAD branch.
            if (verb == "remote" && words.size() == 4) {
                return ok(call, "origin\n");
            }
            if (verb == "remote") {
                return ok(call, fmt::format("* remote origin\n  HEAD branch: {}\n",
                                            cluster.default_branch));
            }
            if (verb == "checkout") {
                const std::string& ref = words.back();
                // The old file is removed first, so a checkout of a ref with no entry leaves no
                // product_vars.yaml; removing a file that is not there does not throw.
                fs::remove(clone / "product_vars.yaml");
                for (const auto& [name, text] : cluster.vars_of_ref) {
                    if (name == ref || "refs/heads/" + ref == name) {
                        spit(clone / "product_vars.yaml", text);
                    }
                }
                return ok(call);
            }
            // Other git verbs, and all other commands, succeed with empty output.
            return ok(call);
        }
        return ok(call);
    }

    fs::path dir;
    fs::path state_dir;
    fs::path media_dir;
    FakeCluster cluster;
    FakeCmdInterface* fake = nullptr;
    std::unique_ptr<Config> m_config;

private:
    std::unique_ptr<CmdInterface> m_previous;
};

}  // namespace vorl::site_test
