#include "support/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vorl {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        const char* test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The process id keeps parallel runs (other build trees) apart.
        m_dir = fs::temp_directory_path() /
                ("vorl_atomic_" + std::string(test) + "_" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Names in the directory, so a test can see that no temporary file is left.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_dir)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static unsigned mode_of(const fs::path& p) {
        struct stat st;
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }

    fs::path m_dir;
};

TEST_F(AtomicFile, WritesANewFileAndReplacesAnOldOne) {
    fs::path file = m_dir / "state.yaml";
    write_file_atomically(file, std::string("first\0with nul", 14));
    EXPECT_EQ(read(file), std::string("first\0with nul", 14));
    write_file_atomically(file, "second");
    EXPECT_EQ(read(file), "second");
    write_file_atomically(file, "");
    EXPECT_EQ(read(file), "");
    EXPECT_EQ(entries(), std::vector<std::string>{"state.yaml"});
}

TEST_F(AtomicFile, PermissionsAreGivenOrKept) {
    fs::path file = m_dir / "secret";
    write_file_atomically(file, "a", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode_of(file), 0600u);
    // Rewriting without permissions keeps the old file's.
    write_file_atomically(file, "b");
    EXPECT_EQ(mode_of(file), 0600u);
    ::chmod(file.c_str(), 0640);
    write_file_atomically(file, "c");
    EXPECT_EQ(mode_of(file), 0640u);
    write_file_atomically(m_dir / "script", "#!/bin/sh\n", fs::perms(0755));
    EXPECT_EQ(mode_of(m_dir / "script"), 0755u);
}

TEST_F(AtomicFile, FailuresKeepTheOldFileAndLeaveNoTemporary) {
    // The target is a directory: the rename fails after the write.
    fs::create_directories(m_dir / "taken" / "inside");
    try {
        write_file_atomically(m_dir / "taken", "x");
        ADD_FAILURE() << "no error";
    } catch (const FileWriteError& e) {
        EXPECT_NE(std::string(e.what()).find((m_dir / "taken").string()), std::string::npos);
    }
    EXPECT_TRUE(fs::is_directory(m_dir / "taken" / "inside"));
    EXPECT_EQ(entries(), std::vector<std::string>{"taken"});

    // The directory does not exist: nothing can be created.
    try {
        write_file_atomically(m_dir / "missing" / "f.yaml", "x");
        ADD_FAILURE() << "no error";
    } catch (const FileWriteError& e) {
        EXPECT_NE(std::string(e.what()).find("missing/f.yaml"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
            << e.what();
    }

    // The parent is a file, not a directory.
    write_file_atomically(m_dir / "plain", "old");
    EXPECT_THROW(write_file_atomically(m_dir / "plain" / "f", "x"), FileWriteError);
    EXPECT_EQ(read(m_dir / "plain"), "old");
    EXPECT_THROW(write_file_atomically(m_dir / "", "x"), FileWriteError);
}

TEST_F(AtomicFile, AFailedWriteKeepsTheOldFile) {
    fs::path file = m_dir / "state.yaml";
    write_file_atomically(file, "old");
    // A file size limit makes the write fail part way, as a full disk would;
    // it works for root too.
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    try {
        write_file_atomically(file, "new content that is longer than four bytes");
    } catch (const FileWriteError& e) {
        message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_NE(message.find("write failed"), std::string::npos) << message;
    EXPECT_EQ(read(file), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"state.yaml"});
}

}  // namespace
}  // namespace vorl

namespace vorl {
namespace {

// A process id that no process has now: a child that has ended and been
// reaped.
pid_t ended_process() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST_F(AtomicFile, AWriteRemovesTheTemporaryFilesOfEndedWriters) {
    const pid_t gone = ended_process();
    const pid_t running = ::getppid();  // runs as long as this test does
    const std::vector<std::string> stale = {
        fmt::format(".state.yaml.tmp{}-0", gone),
        fmt::format(".state.yaml.tmp{}-17", gone),
    };
    const std::vector<std::string> kept = {
        fmt::format(".state.yaml.tmp{}-3", ::getpid()),  // ours: maybe being written
        fmt::format(".state.yaml.tmp{}-0", running),     // its writer may still rename it
        fmt::format(".other.yaml.tmp{}-0", gone),        // another file's
        fmt::format(".state.yaml.tmp{}-x", gone),        // not our pattern
        fmt::format(".state.yaml.tmp{}", gone),         "state.yaml.tmp1-0",
    };
    for (const std::string& name : stale) {
        std::ofstream(m_dir / name) << "half";
    }
    for (const std::string& name : kept) {
        std::ofstream(m_dir / name) << "half";
    }
    write_file_atomically(m_dir / "state.yaml", "new");
    std::vector<std::string> expected = kept;
    expected.push_back("state.yaml");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(), expected);
}

TEST_F(AtomicFile, AReusedProcessIdDoesNotKeepAStaleFile) {
    // The process that has the id now (our parent) started long after the
    // file was last written: it cannot be the writer that was killed.
    const std::string reused = fmt::format(".state.yaml.tmp{}-0", ::getppid());
    const std::string recent = fmt::format(".state.yaml.tmp{}-1", ::getppid());
    std::ofstream(m_dir / reused) << "half";
    std::ofstream(m_dir / recent) << "half";
    const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (m_dir / reused).c_str(), long_ago, 0), 0);
    write_file_atomically(m_dir / "state.yaml", "new");
    EXPECT_EQ(entries(), (std::vector<std::string>{recent, "state.yaml"}));
}

TEST_F(AtomicFile, ADirectorySweepClearsTheTemporariesOfEveryFile) {
    // Session files are each written once; their directory is swept.
    const pid_t gone = ended_process();
    const std::vector<std::string> stale = {
        fmt::format(".wf-1-deploy-product.yaml.tmp{}-0", gone),
        fmt::format(".wf-2-process-media.yaml.tmp{}-4", gone),
    };
    const std::vector<std::string> kept = {
        fmt::format(".wf-3-x.yaml.tmp{}-0", ::getppid()),  // its writer runs
        fmt::format(".wf-4-x.yaml.tmp{}-0", ::getpid()),   // ours
        fmt::format("wf-5.yaml.tmp{}-0", gone),            // not a temporary of ours
        fmt::format(".tmp{}-0", gone),                     // names no file
        "wf-1-deploy-product.yaml",
    };
    for (const std::string& name : stale) {
        std::ofstream(m_dir / name) << "half";
    }
    for (const std::string& name : kept) {
        std::ofstream(m_dir / name) << "whole";
    }
    EXPECT_EQ(remove_stale_temporary_files_in(m_dir), stale.size());
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(), expected);
}

}  // namespace
}  // namespace vorl
