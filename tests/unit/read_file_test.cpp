/*
 * Tests read_file on real files in a per-test temporary directory. The result must hold every byte
 * unchanged, including from sources that report no size, and be nullopt for anything that cannot
 * be opened or read. The fixture names the directory after the test and the process id so parallel
 * runs do not collide. It removes the directory before and after each test.
 */
#include "support/read_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace vorl {
namespace {

namespace fs = std::filesystem;

class ReadFile : public ::testing::Test {
protected:
    void SetUp() override {
        const char* test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_dir = fs::temp_directory_path() /
                ("vorl_read_file_" + std::string(test) + "_" + std::to_string(::getpid()));
        // Clears leftovers from an earlier run with the same test name and pid before creating the
        // directory fresh.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path path = m_dir / name;
        // Binary mode keeps \r\n and NUL bytes exactly; the temporary stream closes at the end of
        // the statement, so the file is complete before it is read.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    fs::path m_dir;
};

TEST_F(ReadFile, ReturnsEveryByteOfRegularFiles) {
    std::string large;
    // Since 7 and 256 share no factor, i*7 mod 256 cycles through all 256 byte values.
    for (int i = 0; i < 300000; ++i) {
        large += static_cast<char>(i * 7 % 256);  // NULs and every other byte value
    }
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""}, {"one line", "a: 1\n"}, {"no final newline", "a\r\nb"}, {"large", large}};
    for (const auto& [name, bytes] : cases) {
        EXPECT_EQ(read_file(write(name, bytes)), bytes) << name;
    }
}

TEST_F(ReadFile, ReadsFilesWhoseSizeIsNotKnownBeforehand) {
    // /proc files report a size of 0 and a pipe none at all.
    const std::optional<std::string> status = read_file("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Name:"), std::string::npos);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string bytes(20000, 'x');  // more than one first guess
    // The writer runs concurrently and closes its end when done, so read_file sees end-of-file
    // only after all 20000 bytes have arrived.
    std::thread writer([&] {
        EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fds[1]);
    });
    // Opening the pipe through its /proc/self/fd path gives read_file a source whose size is
    // unknown in advance.
    const std::optional<std::string> piped = read_file("/proc/self/fd/" + std::to_string(fds[0]));
    writer.join();
    ::close(fds[0]);
    EXPECT_EQ(piped, bytes);
}

TEST_F(ReadFile, GivesNothingForWhatCannotBeRead) {
    EXPECT_EQ(read_file(m_dir / "missing"), std::nullopt);
    // A directory is not a readable file and must also give nullopt.
    EXPECT_EQ(read_file(m_dir), std::nullopt);
    // root ignores permission bits, so the locked-file case can only be checked for other users.
    if (::geteuid() != 0) {
        const fs::path locked = write("locked", "secret");
        fs::permissions(locked, fs::perms::none);
        EXPECT_EQ(read_file(locked), std::nullopt);
    }
}

}  // namespace
}  // namespace vorl
