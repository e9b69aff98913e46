/*
 * Starts the Python HTTPS server script as a child process, giving it a fresh temporary directory
 * for its key material, and reads its port from a READY line on the child's standard output. On
 * destruction it sends SIGTERM, reaps the child and deletes the directory. Tests build addresses
 * with url() and load the CA and client PEM files through pem().
 */
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

// Runs tests/unit/data/https_server.py for the tests of the HTTP and
// Kubernetes clients: a real TLS server with its own CA and a client
// certificate. Waits for its READY line, so no test races its start.
namespace vorl::testing {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class HttpsTestServer {
public:
    HttpsTestServer() {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/vorl-https-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_dir = pattern;
        int out[2];
        if (pipe(out) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the pipe's write end. The child closes the read end,
        // so if the child exits without writing, the parent reads end of file.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string script = std::string(VORL_SOURCE_DIR) + "/tests/unit/data/https_server.py";
        std::string dir = m_dir.string();
        // posix_spawn takes non-const char pointers, but the strings are not changed.
        char* argv[] = {const_cast<char*>(VORL_TEST_PYTHON), const_cast<char*>(script.c_str()),
                        const_cast<char*>(dir.c_str()), nullptr};
        if (posix_spawn(&m_pid, VORL_TEST_PYTHON, &actions, nullptr, argv, environ) != 0) {
            throw std::runtime_error("cannot start the test HTTPS server");
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its copy of the write end; otherwise fgets would never see end of file
        // if the child died early.
        close(out[1]);
        FILE* from = fdopen(out[0], "r");
        char line[128] = {0};
        // Only the first line is read, and it must be READY followed by the port number.
        bool ready = fgets(line, sizeof line, from) != nullptr &&
                     std::sscanf(line, "READY %d", &m_port) == 1;
        fclose(from);
        if (!ready) {
            throw std::runtime_error("the test HTTPS server did not start");
        }
    }
    ~HttpsTestServer() {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        // Removal errors are swallowed through the error_code, so the destructor never throws for
        // them.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    int port() const { return m_port; }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(m_port) + path;
    }
    const std::filesystem::path& dir() const { return m_dir; }
    std::string pem(const std::string& name) const { return read_file(m_dir / name); }

private:
    std::filesystem::path m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

}  // namespace vorl::testing
