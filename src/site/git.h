#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runner/cmd_interface.h"

namespace vorl {

class Config;

// The program's one way of working with repositories of the cluster's
// version-control service, served at https://<API gateway>/fenric/dovra/<repo>.git.
// Every operation runs the real git through the command runner's `sudo`, in a
// clone under the activity's state directory.
//
// The password never touches a disk, a command line or a log: the clone URL
// carries only the user name, and git asks the askpass script in the state
// directory, which reads the password from the cluster's secret at that
// moment and hands it to git over a pipe. The environment of every git
// command also switches off credential helpers (nothing is stored) and
// terminal prompts (nothing waits on a keyboard).
//
// The environment and the clone records are shared by every Git object of
// the process: one run uses one state directory, and a repository cloned or
// refreshed once is known for the rest of the process.
class Git {
public:
    // Takes the state directory, runner and dry-run flag from `config`,
    // writes askpass.sh (octal 700) when the state directory has none, and
    // reads the user name from the secret (else "dovrafenric").
    explicit Git(Config& config);

    // Clones `repo` into <state_dir>/<repo>, or refreshes a clone that is
    // there already (checkout of the default branch, then pull). Returns the
    // clone directory.
    std::filesystem::path clone(const std::string& repo);
    // The remote's refs in the server's order: whole lines, or with
    // `just_branches` only the ref names; "refs/heads/" and "remotes/origin"
    // are removed, so branches are bare names and tags keep refs/tags/.
    std::vector<std::string> ls_remote(const std::string& repo, bool just_branches = false);
    RunOutput checkout(const std::string& repo, const std::string& branch, bool quiet = false,
                       bool create = false);

    std::string get_fenric_url(const std::string& repo) const;
    // The remote's name, cached.
    std::string get_remote(const std::string& repo);
    // The remote's default branch, cached; nothing when `remote show` names none.
    std::optional<std::string> default_branch(const std::string& repo);
    void pull(const std::string& repo, bool quiet = false);
    // Runs "git -C <workdir> <cmd>", <workdir> being the state directory or
    // its `subdir`, with the shared environment. A failing command logs two
    // debug lines and its RunException passes on.
    RunOutput run(const std::string& cmd, const std::optional<std::string>& subdir = std::nullopt,
                  bool quiet = false, std::optional<bool> dryrun = std::nullopt);

    // The current branch of the clone.
    std::string branch(const std::string& repo);
    // "branch" with further options; the runner's result.
    RunOutput branch(const std::string& repo, const std::string& extra_opts, bool quiet = true);
    bool branch_exists(const std::string& repo, const std::string& branch);
    // Remote branches that contain `commit`.
    std::vector<std::string> contains(const std::string& repo, const std::string& commit);
    RunOutput merge(const std::string& repo, const std::string& merge_branch,
                    const std::optional<std::string>& message = std::nullopt);
    RunOutput push(const std::string& repo, const std::string& extra_opts = {});
    // Removes the clone directory and forgets the repository.
    void cleanup(const std::string& repo);

    const std::string& fenric_user() const { return m_fenric_user; }
    const std::filesystem::path& askpass_path() const { return m_askpass; }

    // The record kept for a cloned repository.
    struct RepoInfo {
        std::filesystem::path clonedir;
        std::optional<std::string> remote;
        std::optional<std::string> default_branch;
    };
    // Throws GitError "Unable to locate a clone of repo {repo}" for a
    // repository not cloned in this process.
    RepoInfo& get_repoinfo(const std::string& repo);

    // Forgets the shared environment and clone records, as at process start.
    static void reset_for_tests();

private:
    std::filesystem::path m_state_dir;
    CmdInterface* m_connection;
    bool m_dryrun;
    std::string m_fenric;
    std::string m_fenric_user;
    std::filesystem::path m_askpass;
};

// The two lines of the askpass script for the admin kubeconfig `kubeconfig`.
std::string askpass_script(const std::string& kubeconfig);

}  // namespace vorl
