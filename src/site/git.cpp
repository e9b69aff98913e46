/*
 * Runs git for the site code. Every command goes through the shared runner's sudo as git -C on a
 * directory inside the state directory. One process-wide environment points HOME at the state
 * directory, answers password prompts through an owner-only askpass script that reads a cluster
 * secret, and keeps git from storing the answer. Clones are tracked in a process-wide map from
 * repo name to RepoInfo: clone adds an entry and cleanup removes it. Most other methods look the
 * entry up first and throw GitError for a repo never cloned, and the remote name and default
 * branch are cached in it after the first query.
 */
#include "site/git.h"

#include <fmt/format.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "config/config.h"
#include "config/definitions.h"
#include "logging/install_logger.h"
#include "net/http.h"
#include "support/atomic_file.h"
#include "support/base64.h"
#include "support/shellsplit.h"
#include "support/textwrap.h"
#include "support/utf8.h"

extern char** environ;

namespace vorl {

namespace {

logging::Logger& logger() {
    static logging::Logger& instance = logging::get_install_logger("git");
    return instance;
}

constexpr std::string_view DEFAULT_USER = "dovrafenric";

// The environment of every git command: the program's own, taken once, with
// what each construction sets. Shared by all Git objects of the process.
Environment& shared_env() {
    // Built on the first call from environ, splitting each entry at its first '=' so values may
    // themselves contain '='; entries without '=' are skipped. Later changes to the process
    // environment are not seen.
    static Environment env = [] {
        Environment copy;
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string_view text(*entry);
            std::size_t equals = text.find('=');
            if (equals != std::string_view::npos) {
                copy.emplace(std::string(text.substr(0, equals)),
                             std::string(text.substr(equals + 1)));
            }
        }
        return copy;
    }();
    return env;
}

// Keyed by repo name. The records outlive any single Git object, so a clone made through one
// object is visible to all of them.
std::map<std::string, Git::RepoInfo>& clone_info() {
    static std::map<std::string, Git::RepoInfo> records;
    return records;
}

// Git keeps what askpass answered only in memory, unless a credential helper
// from a system or user configuration stores it; an empty helper entry in the
// environment's configuration (which outranks every file) clears that list.
void forbid_credential_storage(Environment& env) {
    // Scans the existing GIT_CONFIG_KEY_n entries for a credential.helper with an empty value, so
    // that repeated constructions add the entry only once. Otherwise the entry goes at index count
    // and the count grows by one. For example, with GIT_CONFIG_COUNT=2 inherited, KEY_2 and
    // VALUE_2 are added and the count becomes 3.
    int count = 0;
    if (auto found = env.find("GIT_CONFIG_COUNT"); found != env.end()) {
        count = std::atoi(found->second.c_str());
        for (int i = 0; i < count; ++i) {
            auto key = env.find(fmt::format("GIT_CONFIG_KEY_{}", i));
            if (key != env.end() && key->second == "credential.helper") {
                if (env[fmt::format("GIT_CONFIG_VALUE_{}", i)].empty()) {
                    return;  // set by an earlier construction
                }
            }
        }
    }
    env[fmt::format("GIT_CONFIG_KEY_{}", count)] = "credential.helper";
    env[fmt::format("GIT_CONFIG_VALUE_{}", count)] = "";
    env["GIT_CONFIG_COUNT"] = std::to_string(count + 1);
}

// getline drops each line feed and still returns a final line without one; empty text gives no
// lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::istringstream stream{std::string(text)};
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

void remove_all_of(std::string& text, std::string_view piece) {
    // The search resumes at the erase point, so text joined in front of it is not revisited. For
    // example, removing "ab" from "aabb" leaves "ab".
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) {
        text.erase(at, piece.size());
    }
}

// A branch name goes into a command as one word; one that git would read as
// an option is refused, whoever offered it.
const std::string& checked_branch(const std::string& branch) {
    if (branch.empty() || branch[0] == '-') {
        throw GitError(fmt::format("Invalid branch name '{}'", branch));
    }
    return branch;
}

// Reads the git user name from the cluster secret through kubectl. dryrun=false makes the query
// run even in a dry run, and quiet keeps it out of the log. Any failure to run, decode or validate
// falls back to the default name, so this step never makes construction fail.
std::string read_user_name(CmdInterface& connection) {
    std::string command = fmt::format(
        "kubectl --kubeconfig={} get secret -n services fenric-user-credentials "
        "--template={{{{.data.fenric_username}}}}",
        shell_quote(admin_kubeconfig()));
    try {
        RunOutput output = connection.sudo(command, {.dryrun = false, .quiet = true});
        std::optional<std::string> name = base64::decode(textwrap::strip(output.stdout_text));
        if (name && !name->empty() && utf8::valid(*name)) {
            return *name;
        }
        logger().debug("The git user name in the secret does not decode; using the default");
    } catch (const Error& error) {
        logger().debug(fmt::format("The git user name could not be read: {}", error.what()));
    }
    return std::string(DEFAULT_USER);
}

}  // namespace

// The script prints the decoded secret, which git takes as the password. The kubeconfig path is
// shell-quoted because it becomes part of the script text, and the quadrupled braces come out as
// the {{ }} of the kubectl template.
std::string askpass_script(const std::string& kubeconfig) {
    return fmt::format(
        "#!/bin/sh\necho $(kubectl --kubeconfig={} get secret -n services fenric-user-credentials "
        "--template={{{{.data.fenric_password}}}} | base64 --decode)",
        shell_quote(kubeconfig));
}

Git::Git(Config& config)
    : m_state_dir(value_text(config.args().value("state_dir", Value()))),
      m_connection(&config.connection()),
      m_dryrun(config.dryrun()),
      m_fenric(api_gateway_host()) {
    // The environment is shared, so each construction overwrites HOME and GIT_ASKPASS for every
    // Git object; with two different state directories, the last construction wins.
    Environment& env = shared_env();
    env["HOME"] = m_state_dir.string();

    m_askpass = m_state_dir / "askpass.sh";
    constexpr auto OWNER_ONLY = std::filesystem::perms::owner_all;
    // An existing script is kept as it is, but its permissions are reset to owner-only on every
    // construction, because it fetches the git password.
    if (!std::filesystem::exists(m_askpass)) {
        write_file_atomically(m_askpass, askpass_script(admin_kubeconfig()), OWNER_ONLY);
    }
    std::filesystem::permissions(m_askpass, OWNER_ONLY, std::filesystem::perm_options::replace);
    env["GIT_ASKPASS"] = m_askpass.string();
    // GIT_TERMINAL_PROMPT=0 makes git fail instead of waiting on the terminal when askpass gives
    // no usable answer.
    env["GIT_TERMINAL_PROMPT"] = "0";
    forbid_credential_storage(env);

    m_fenric_user = read_user_name(*m_connection);
}

void Git::reset_for_tests() {
    clone_info().clear();
}

std::string Git::get_fenric_url(const std::string& repo) const {
    // The user name comes from the cluster; escaped, it cannot change the host.
    return fmt::format("https://{}@{}/fenric/dovra/{}.git", http::url_escape(m_fenric_user),
                       m_fenric, repo);
}

RunOutput Git::run(const std::string& cmd, const std::optional<std::string>& subdir, bool quiet,
                   std::optional<bool> dryrun) {
    // subdir is relative to the state directory. Its existence is checked only outside a dry run.
    std::filesystem::path workdir = subdir ? m_state_dir / *subdir : m_state_dir;
    if (subdir && !m_dryrun && !std::filesystem::is_directory(workdir)) {
        throw GitError(
            fmt::format("Specified git working directory {} does not exist.", workdir.string()));
    }
    // Only the working directory is quoted here; cmd is inserted as given, so callers must quote
    // every argument they add.
    std::string command = fmt::format("git -C {} {}", shell_quote(workdir.string()), cmd);
    try {
        // An explicit dryrun argument overrides the object's flag, so the calls below that pass
        // false run even in a dry run.
        return m_connection->sudo(
            command, {.dryrun = dryrun.value_or(m_dryrun), .quiet = quiet, .env = shared_env()});
    } catch (const RunException& error) {
        logger().debug(fmt::format("git command failed: {}.", command));
        logger().debug(fmt::format("         Error was: {}", error.stderr_text));
        throw;
    }
}

Git::RepoInfo& Git::get_repoinfo(const std::string& repo) {
    auto found = clone_info().find(repo);
    if (found == clone_info().end()) {
        throw GitError(fmt::format("Unable to locate a clone of repo {}", repo));
    }
    return found->second;
}

std::string Git::get_remote(const std::string& repo) {
    RepoInfo& info = get_repoinfo(repo);
    // The remote is queried once per clone record and kept until cleanup removes the record.
    if (!info.remote) {
        info.remote = textwrap::strip(run("remote", repo, true, false).stdout_text);
    }
    return *info.remote;
}

std::optional<std::string> Git::default_branch(const std::string& repo) {
    RepoInfo& info = get_repoinfo(repo);
    // The branch is cached only when found. If no line names a HEAD branch, the field stays empty
    // and the next call asks the remote again.
    if (!info.default_branch) {
        std::string remote = get_remote(repo);
        RunOutput output = run("remote show " + shell_quote(remote), repo, true, false);
        for (const std::string& line : split_lines(output.stdout_text)) {
            if (line.find("HEAD branch") == std::string::npos) {
                continue;
            }
            // Takes the text between the first and second colon, stripped; for example, "  HEAD
            // branch: main" gives "main".
            std::size_t first = line.find(':');
            if (first == std::string::npos) {
                continue;
            }
            std::size_t second = line.find(':', first + 1);
            info.default_branch = textwrap::strip(line.substr(
                first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
            break;
        }
    }
    return info.default_branch;
}

std::filesystem::path Git::clone(const std::string& repo) {
    std::string url = get_fenric_url(repo);
    // try_emplace keeps an existing record, so a repo cloned before keeps its directory and its
    // cached remote and branch.
    auto [record, added] = clone_info().try_emplace(repo);
    if (added) {
        record->second.clonedir = m_state_dir / repo;
    }
    std::filesystem::path clonedir = record->second.clonedir;
    // An existing directory is refreshed by checking out the default branch and pulling. Otherwise
    // a fresh clone is made into the recorded directory.
    if (std::filesystem::exists(clonedir)) {
        std::optional<std::string> branch = default_branch(repo);
        if (!branch) {
            // A checkout without a branch would only check out the current one
            // again and hide that the clone cannot be refreshed.
            std::string command =
                fmt::format("git -C {} remote show {}", shell_quote(clonedir.string()),
                            shell_quote(get_remote(repo)));
            // Built by hand with exit code 1 and empty output, so callers handle it like any
            // failed git command.
            throw RunException(
                fmt::format("No default branch of {} is known: the remote names none", repo),
                command, shell_split(command), 1, "", "");
        }
        checkout(repo, *branch, true);
        pull(repo, true);
    } else {
        run(fmt::format("clone {} {}", shell_quote(url), shell_quote(clonedir.string())),
            std::nullopt, false, false);
    }
    return clonedir;
}

void Git::pull(const std::string& repo, bool quiet) {
    get_repoinfo(repo);
    run("pull", repo, quiet, false);
}

RunOutput Git::checkout(const std::string& repo, const std::string& branch, bool quiet,
                        bool create) {
    get_repoinfo(repo);
    std::string name = shell_quote(checked_branch(branch));
    // Without create, the branch is simply checked out. With create, an existing local or remote
    // branch is checked out, and only a missing one is created.
    if (!create || branch_exists(repo, branch)) {
        return run("checkout " + name, repo, quiet, false);
    }
    // In a dry run, the current branch is noted before the new one is made, and the new branch
    // then tracks remote/noted instead of being pushed. Outside a dry run, the new branch is
    // pushed with --set-upstream.
    std::string noted = m_dryrun ? this->branch(repo) : std::string();
    RunOutput result = run("checkout -b " + name, repo, quiet, false);
    std::string remote = get_remote(repo);
    if (!m_dryrun) {
        push(repo, fmt::format("--set-upstream {} {}", shell_quote(remote), name));
    } else {
        this->branch(
            repo, fmt::format("--set-upstream-to={} {}", shell_quote(remote + "/" + noted), name),
            false);
    }
    return result;
}

std::vector<std::string> Git::ls_remote(const std::string& repo, bool just_branches) {
    RunOutput output =
        run("ls-remote " + shell_quote(get_fenric_url(repo)), std::nullopt, true, false);
    std::vector<std::string> refs;
    for (std::string& line : split_lines(output.stdout_text)) {
        std::string entry;
        // With just_branches, only the second field of each line is kept, and lines with fewer
        // than two fields are skipped. For example, "abc123 refs/heads/dev" gives "dev".
        if (just_branches) {
            std::vector<std::string> fields = split_words(line);
            if (fields.size() < 2) {
                continue;
            }
            entry = fields[1];
        } else {
            entry = std::move(line);
        }
        remove_all_of(entry, "remotes/origin");
        remove_all_of(entry, "refs/heads/");
        refs.push_back(std::move(entry));
    }
    return refs;
}

std::string Git::branch(const std::string& repo) {
    get_repoinfo(repo);
    RunOutput output = run("branch", repo, true, false);
    for (const std::string& line : split_lines(output.stdout_text)) {
        // git branch marks the current branch with '*', and its second word is the name. If no
        // line has the mark, GitError is thrown.
        if (!line.starts_with('*')) {
            continue;
        }
        std::vector<std::string> words = split_words(line);
        if (words.size() >= 2) {
            return words[1];
        }
    }
    throw GitError(fmt::format("Unable to determine the current branch for {}", repo));
}

RunOutput Git::branch(const std::string& repo, const std::string& extra_opts, bool quiet) {
    get_repoinfo(repo);
    return run("branch " + extra_opts, repo, quiet, false);
}

bool Git::branch_exists(const std::string& repo, const std::string& branch) {
    get_repoinfo(repo);
    RunOutput output = run("branch -a", repo, true, false);
    // Each line is read in one of three forms: a remote-tracking line with remotes/<remote>/name,
    // the starred current branch, or a plain local branch. The extracted name must equal branch
    // exactly.
    std::string remote_prefix = "remotes/" + get_remote(repo);
    for (const std::string& line : split_lines(output.stdout_text)) {
        std::string name;
        if (std::size_t at = line.find(remote_prefix); at != std::string::npos) {
            std::size_t start = at + remote_prefix.size();
            // A prefix match not followed by '/' (another remote whose name starts the same way)
            // gives an empty name, which never equals a non-empty branch.
            name = start < line.size() && line[start] == '/' ? line.substr(start + 1) : "";
        } else if (line.starts_with('*')) {
            std::vector<std::string> words = split_words(line);
            name = words.size() >= 2 ? words[1] : "";
        } else {
            name = textwrap::strip(line);
        }
        if (name == branch) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> Git::contains(const std::string& repo, const std::string& commit) {
    // Returns each remote branch holding the commit with "origin/" removed; for example, "
    // origin/main" becomes "main".
    RunOutput output = run("branch -r --contains " + shell_quote(commit), repo, true);
    std::vector<std::string> branches;
    for (std::string& line : split_lines(output.stdout_text)) {
        remove_all_of(line, "origin/");
        branches.push_back(textwrap::strip(line));
    }
    return branches;
}

RunOutput Git::merge(const std::string& repo, const std::string& merge_branch,
                     const std::optional<std::string>& message) {
    get_repoinfo(repo);
    // The source branch is checked out and pulled so the merge uses its latest remote state. The
    // previous branch is then checked out again.
    if (!branch_exists(repo, merge_branch)) {
        throw GitError(fmt::format("Merge source branch {} does not exist.", merge_branch));
    }
    std::string current = branch(repo);
    checkout(repo, merge_branch, true);
    pull(repo, true);
    checkout(repo, current, true);
    std::string command = "merge";
    // In a dry run, the merge is left uncommitted and is never a fast-forward, so the working tree
    // shows the result without a new commit on the branch.
    if (m_dryrun) {
        command += " --no-commit --no-ff";
    }
    if (message) {
        command += " -m " + shell_quote(*message);
    }
    command += " " + shell_quote(checked_branch(merge_branch));
    RunOutput result = run(command, repo, false, false);
    if (m_dryrun) {
        logger().dryrun(fmt::format("Merge successful: {}", result.stdout_text));
    }
    return result;
}

RunOutput Git::push(const std::string& repo, const std::string& extra_opts) {
    get_repoinfo(repo);
    // extra_opts is appended as given, so the caller must shell-quote it.
    return run(extra_opts.empty() ? "push" : "push " + extra_opts, repo);
}

void Git::cleanup(const std::string& repo) {
    auto found = clone_info().find(repo);
    if (found == clone_info().end()) {
        return;
    }
    // The clone directory is removed if present and the record is always dropped, so a later clone
    // starts over with a new record. An unknown repo is ignored.
    if (std::filesystem::exists(found->second.clonedir)) {
        logger().debug(fmt::format("git cleaning up {}", found->second.clonedir.string()));
        std::filesystem::remove_all(found->second.clonedir);
    }
    clone_info().erase(found);
}

}  // namespace vorl
