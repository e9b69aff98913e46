/*
 * Checks the Git wrapper against a faked command runner and a simulated cluster provided by the
 * site fixture. Building a Git writes the askpass script under the state directory, or resets its
 * permissions, and looks up the user name from a secret. The tests then drive clone, refresh, the
 * branch helpers, merge, ls-remote and push. Each test compares the recorded commands, shown by
 * git_commands() as "directory: arguments", with the expected sequence. Responders swapped into
 * the fake change single answers, and a dry-run config shows that read and local commands still
 * run while push is only logged.
 */
#include "site/git.h"

#include <sys/stat.h>

#include "config/errors.h"
#include "site_test_support.h"

namespace vorl {
namespace {

using namespace site_test;

// Repository name used by most tests; the expected clone directory is state_dir / REPO.
const std::string REPO = "hpc-mirel-software-recipe";

// Adds nothing to SiteFixture and only gives the tests their own suite name.
class GitTest : public SiteFixture {};

// The script fetches the password from the secret each time it runs instead of storing it.
// owner_all means read, write and execute for the owner alone.
TEST_F(GitTest, WritesTheAskpassScriptOwnerOnly) {
    Git git(config());
    EXPECT_EQ(slurp(state_dir / "askpass.sh"),
              "#!/bin/sh\necho $(kubectl --kubeconfig=/etc/kubernetes/admin.conf get secret -n "
              "services fenric-user-credentials --template={{.data.fenric_password}} | base64 "
              "--decode)");
    EXPECT_EQ(fs::status(state_dir / "askpass.sh").permissions(), fs::perms::owner_all);
    // The name comes from the fixture's default cluster answer, and the URL places it before the
    // host.
    EXPECT_EQ(git.fenric_user(), "fenric-admin");
    EXPECT_EQ(git.get_fenric_url(REPO),
              "https://fenric-admin@api-gateway.local/fenric/dovra/" + REPO + ".git");
    // The user-name lookup runs even in a dry run and logs nothing on success.
    EXPECT_EQ(commands(),
              (std::vector<std::string>{
                  "kubectl --kubeconfig=/etc/kubernetes/admin.conf get secret -n services "
                  "fenric-user-credentials --template={{.data.fenric_username}}"}));
}

// The content of an existing script is kept as it is, but its mode goes from all permissions back
// to owner only.
TEST_F(GitTest, AnExistingAskpassIsKeptButMadeOwnerOnlyAgain) {
    spit(state_dir / "askpass.sh", "#!/bin/sh\necho kept\n");
    fs::permissions(state_dir / "askpass.sh", fs::perms::all);
    Git git(config());
    EXPECT_EQ(slurp(state_dir / "askpass.sh"), "#!/bin/sh\necho kept\n");
    EXPECT_EQ(fs::status(state_dir / "askpass.sh").permissions(), fs::perms::owner_all);
}

// The path from VORL_ADMIN_KUBECONFIG is single-quoted in the script, so the blank and the
// semicolon stay part of the path instead of splitting the shell command.
TEST_F(GitTest, AnOddKubeconfigPathIsQuotedInTheScript) {
    ::setenv("VORL_ADMIN_KUBECONFIG", "/tmp/my conf;rm -rf x", 1);
    Git git(config());
    ::unsetenv("VORL_ADMIN_KUBECONFIG");
    EXPECT_NE(slurp(state_dir / "askpass.sh").find("--kubeconfig='/tmp/my conf;rm -rf x' get"),
              std::string::npos);
}

TEST_F(GitTest, UserNameFallsBackWhenTheSecretCannotBeUsed) {
    // There are three unusable secrets: an absent one, the literal "<no value>" that a template
    // answer gives for a missing key, and a base64 value the code does not accept as a name. Each
    // one gives the fallback name.
    for (std::optional<std::string> secret :
         {std::optional<std::string>(), std::optional<std::string>("<no value>"),
          std::optional<std::string>("/w==")}) {
        // A fresh Git is built on each pass so each secret is tried on its own.
        cluster.user_b64 = secret;
        Git git(config());
        EXPECT_EQ(git.fenric_user(), "dovrafenric");
        EXPECT_EQ(git.get_fenric_url(REPO),
                  "https://dovrafenric@api-gateway.local/fenric/dovra/" + REPO + ".git");
    }
}

// The name is percent-encoded in the URL, so @ becomes %40 and / becomes %2F, and the only
// unescaped @ still comes right before api-gateway.local.
TEST_F(GitTest, AUserNameCannotChangeTheHost) {
    cluster.user_b64 = "ZXZpbEBob3N0Lm9yZy94";  // evil@host.org/x
    Git git(config());
    EXPECT_EQ(git.get_fenric_url("r"),
              "https://evil%40host.org%2Fx@api-gateway.local/fenric/dovra/r.git");
}

// A second clone of the same repository does not clone again. It refreshes instead: remote, remote
// show origin to learn the default branch, checkout of that branch, then pull.
TEST_F(GitTest, CloneThenRefreshInsteadOfCloningAgain) {
    Git git(config());
    EXPECT_EQ(git.clone(REPO), state_dir / REPO);
    EXPECT_EQ(git.clone(REPO), state_dir / REPO);
    EXPECT_EQ(git_commands(), (std::vector<std::string>{
                                  ".: clone https://fenric-admin@api-gateway.local/fenric/dovra/" +
                                      REPO + ".git " + (state_dir / REPO).string(),
                                  REPO + ": remote", REPO + ": remote show origin",
                                  REPO + ": checkout main", REPO + ": pull"}));
    // Every git command carries the shared environment: HOME, askpass, no
    // stored credentials, no terminal prompt.
    const Environment& env = *fake->calls.back().options.env;
    EXPECT_EQ(env.at("HOME"), state_dir.string());
    EXPECT_EQ(env.at("GIT_ASKPASS"), (state_dir / "askpass.sh").string());
    EXPECT_EQ(env.at("GIT_TERMINAL_PROMPT"), "0");
    // GIT_CONFIG_COUNT gives the number of injected config pairs. The last pair, at index count
    // minus one, sets credential.helper to empty, so no stored credential helper is consulted.
    int count = std::stoi(env.at("GIT_CONFIG_COUNT"));
    EXPECT_EQ(env.at(fmt::format("GIT_CONFIG_KEY_{}", count - 1)), "credential.helper");
    EXPECT_EQ(env.at(fmt::format("GIT_CONFIG_VALUE_{}", count - 1)), "");
}

// A directory left by an earlier run counts as a clone, so the first clone call only refreshes.
// The branch checked out is the default the remote reports, here a name with slashes.
TEST_F(GitTest, ACloneFromAnEarlierRunIsRefreshed) {
    fs::create_directories(state_dir / REPO);
    cluster.default_branch = "release/2.0.0";
    Git git(config());
    git.clone(REPO);
    EXPECT_EQ(git_commands(),
              (std::vector<std::string>{REPO + ": remote", REPO + ": remote show origin",
                                        REPO + ": checkout release/2.0.0", REPO + ": pull"}));
}

// The responder answers remote show origin without a HEAD branch line, so no default branch can be
// found. The refresh then throws before any checkout runs.
TEST_F(GitTest, NoDefaultBranchMeansTheRefreshFails) {
    fs::create_directories(state_dir / REPO);
    Git git(config());
    // Every other command gets the fixture's normal answer.
    fake->responder = [this](const FakeCmdInterface::Call& call) {
        return call.cmd.ends_with("remote show origin") ? ok(call, "* remote origin\n")
                                                        : answer(call);
    };
    EXPECT_THROW(git.clone(REPO), RunException);
    for (const std::string& command : git_commands()) {
        EXPECT_FALSE(command.starts_with(REPO + ": checkout")) << command;
    }
}

// Repository operations first look for the clone directory and throw GitError naming the
// repository. run checks the working directory it is given, resolved under the state directory.
TEST_F(GitTest, OperationsOnAnUnclonedRepositoryFail) {
    Git git(config());
    try {
        git.checkout(REPO, "main");
        FAIL();
    } catch (const GitError& error) {
        EXPECT_STREQ(error.what(), "Unable to locate a clone of repo hpc-mirel-software-recipe");
    }
    EXPECT_THROW(git.pull(REPO), GitError);
    EXPECT_THROW(git.push(REPO), GitError);
    EXPECT_THROW(git.branch(REPO), GitError);
    try {
        git.run("status", "nowhere");
        FAIL();
    } catch (const GitError& error) {
        EXPECT_EQ(std::string(error.what()), "Specified git working directory " +
                                                 (state_dir / "nowhere").string() +
                                                 " does not exist.");
    }
}

// With the second argument true, the hash and tab are dropped and refs/heads/ is removed from
// branch names, while HEAD and tags stay unchanged. Order follows the server's listing.
TEST_F(GitTest, LsRemoteKeepsServerOrderAndStripsBranchPrefixes) {
    cluster.refs = {"HEAD", "refs/heads/main", "refs/tags/v1.0", "refs/tags/v1.0^{}"};
    Git git(config());
    EXPECT_EQ(git.ls_remote(REPO, true),
              (std::vector<std::string>{"HEAD", "main", "refs/tags/v1.0", "refs/tags/v1.0^{}"}));
    // The default form returns the raw lines: the fake's hash, a tab, then the ref.
    EXPECT_EQ(git.ls_remote(REPO), (std::vector<std::string>{"0123abcd\tHEAD", "0123abcd\tmain",
                                                             "0123abcd\trefs/tags/v1.0",
                                                             "0123abcd\trefs/tags/v1.0^{}"}));
}

// A failing command is logged at debug with its full command line and error text, and the
// RunException then reaches the caller.
TEST_F(GitTest, AFailingCommandLogsItAndPassesOn) {
    Git git(config());
    cluster.git_fails = true;
    EXPECT_THROW(git.ls_remote(REPO), RunException);
    std::vector<std::string> lines = log_lines();
    std::string command = "git -C " + state_dir.string() +
                          " ls-remote https://fenric-admin@api-gateway.local/fenric/dovra/" + REPO +
                          ".git";
    EXPECT_NE(std::find(lines.begin(), lines.end(), "DBG  git command failed: " + command + "."),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "DBG           Error was: fatal: unable to access the repository"),
              lines.end());
}

// In plain branch output, the line starting with an asterisk is the current branch. branch -a also
// lists remotes/origin/ entries, so release/1.9.0 is found through its remote line.
TEST_F(GitTest, BranchHelpers) {
    Git git(config());
    git.clone(REPO);
    fake->responder = [this](const FakeCmdInterface::Call& call) {
        if (call.cmd.ends_with(" branch")) {
            return ok(call, "  main\n* work\n");
        }
        if (call.cmd.ends_with(" branch -a")) {
            return ok(call,
                      "* work\n  main\n  remotes/origin/HEAD -> origin/main\n"
                      "  remotes/origin/release/1.9.0");
        }
        return answer(call);
    };
    EXPECT_EQ(git.branch(REPO), "work");
    EXPECT_TRUE(git.branch_exists(REPO, "work"));
    EXPECT_TRUE(git.branch_exists(REPO, "main"));
    EXPECT_TRUE(git.branch_exists(REPO, "release/1.9.0"));
    EXPECT_FALSE(git.branch_exists(REPO, "release/2.0.0"));
    try {
        // merge checks that the source branch exists before it runs anything.
        git.merge(REPO, "release/2.0.0");
        FAIL();
    } catch (const GitError& error) {
        EXPECT_STREQ(error.what(), "Merge source branch release/2.0.0 does not exist.");
    }
    // A name that looks like a git option is refused with GitError.
    EXPECT_THROW(git.checkout(REPO, "--upload-pack=x"), GitError);
    fake->calls.clear();
    // Per the recorded commands, merge lists branches, notes the current one, checks out and pulls
    // the source, returns to the current branch, and merges with the given message.
    git.merge(REPO, "main", "it's merged");
    EXPECT_EQ(git_commands(), (std::vector<std::string>{REPO + ": branch -a", REPO + ": branch",
                                                        REPO + ": checkout main", REPO + ": pull",
                                                        REPO + ": checkout work",
                                                        REPO + ": merge -m it's merged main"}));
    // cleanup deletes the clone directory, after which operations fail just as on an uncloned
    // repository.
    git.cleanup(REPO);
    EXPECT_FALSE(fs::exists(state_dir / REPO));
    EXPECT_THROW(git.pull(REPO), GitError);
}

// The second argument of config turns on dry run. Clone, ls-remote and checkout still run because
// they only read or touch the local clone. Push is written as a DRYRUN log line and never
// executed.
TEST_F(GitTest, ReadingAndLocalOperationsRunInADryRunPushDoesNot) {
    Git git(config(Value::object(), true));
    EXPECT_EQ(git.fenric_user(), "fenric-admin");
    git.clone(REPO);
    git.ls_remote(REPO, true);
    git.checkout(REPO, "main");
    git.push(REPO);
    EXPECT_EQ(
        git_commands(),
        (std::vector<std::string>{
            ".: clone https://fenric-admin@api-gateway.local/fenric/dovra/" + REPO + ".git " +
                (state_dir / REPO).string(),
            ".: ls-remote https://fenric-admin@api-gateway.local/fenric/dovra/" + REPO + ".git",
            REPO + ": checkout main"}));
    std::vector<std::string> lines = log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "DRYRUN   >>   cmd      : git -C " + (state_dir / REPO).string() + " push"),
              lines.end());
}

// Setting the fourth argument of checkout checks the branches and the remote, creates the branch
// with -b and, outside a dry run, pushes it with an upstream.
TEST_F(GitTest, CheckoutCreatePushesOutsideDryRun) {
    Git git(config());
    git.clone(REPO);
    fake->calls.clear();
    git.checkout(REPO, "feature/x", false, true);
    EXPECT_EQ(git_commands(),
              (std::vector<std::string>{REPO + ": branch -a", REPO + ": remote",
                                        REPO + ": checkout -b feature/x",
                                        REPO + ": push --set-upstream origin feature/x"}));
}

}  // namespace
}  // namespace vorl
