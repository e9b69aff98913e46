/*
 * Tests FileLock, claim_for_process and file_stamp. FileLock can be nested within one process and
 * keeps the lock until the outermost holder is gone. It excludes threads of the same process as
 * well as other processes. A claim records its holder's pid and text and goes away with that
 * process, not with its children. A file stamp changes when a file is replaced by rename.
 */
#include "support/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

// Declared here because posix_spawnp below needs the environment to hand to the spawned program.
extern char** environ;

namespace vorl {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, so each test gets its own fresh directory.
    void SetUp() override {
        char pattern[] = "/tmp/vorl-file-lock-XXXXXX";
        dir = mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Whether another open file description could take the lock now, as
    // another process would.
    bool free_for_others(const fs::path& path) const {
        // flock locks belong to an open file description, so a fresh open conflicts with the
        // FileLock's lock even inside this process, as another process would. If the file is
        // missing, nothing can be held, so the path counts as free.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return true;
        }
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }

    fs::path dir;
};

// A second FileLock on the same path in the same process must not wait. Releasing it must not
// release the outer one, and the lock file must remain afterwards.
TEST_F(FileLockTest, HeldUntilTheLastNestedHolderGoes) {
    const fs::path path = dir / ".state.lock";
    {
        FileLock outer(path);
        EXPECT_FALSE(free_for_others(path));
        {
            FileLock inner(path);  // the same process again: no wait
            EXPECT_FALSE(free_for_others(path));
        }
        EXPECT_FALSE(free_for_others(path)) << "the inner holder must not drop the lock";
    }
    EXPECT_TRUE(free_for_others(path));
    EXPECT_TRUE(fs::exists(path)) << "a lock file stays: removing it would split the lock";
}

// 4 threads each take the lock 50 times. If two threads were ever inside at once, most would reach
// 2 or more, so 1 shows the lock also separates threads of one process.
TEST_F(FileLockTest, ThreadsOfOneProcessTakeTurns) {
    const fs::path path = dir / ".state.lock";
    int inside = 0;
    int most = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                FileLock lock(path);
                most = std::max(most, ++inside);
                std::this_thread::yield();
                --inside;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(most, 1);
}

// The parent holds the lock while the child tries to take it. The 200 ms sleep lets the child
// reach its wait, and "parent" must be written before "child" because the child's write waits for
// lock.reset().
TEST_F(FileLockTest, AnotherProcessWaitsForTheLock) {
    const fs::path path = dir / ".state.lock";
    const fs::path order = dir / "order";
    std::optional<FileLock> lock;
    lock.emplace(path);
    const pid_t child = ::fork();
    if (child == 0) {
        {
            FileLock theirs(path);
            std::ofstream(order, std::ios::app) << "child\n";
        }
        ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ofstream(order, std::ios::app) << "parent\n";
    lock.reset();
    int status = 0;
    ::waitpid(child, &status, 0);
    std::ifstream in(order);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "parent\nchild\n");
}

// claim_for_process gives nullopt when the caller holds the claim, and otherwise a ClaimHolder
// with the holder's pid and its text. The pipe makes the parent wait until the child has claimed
// and spawned sleep.
TEST_F(FileLockTest, AClaimNamesItsHolderAndDiesWithIt) {
    const fs::path path = dir / ".follow.lock";
    // The child claims, starts a program that outlives it, and ends.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        // nullopt means the child now holds the claim; 'y' or 'n' reports this through the pipe.
        const bool ours = !claim_for_process(path, "vorl -a a1 run").has_value();
        pid_t sleeper = 0;
        const char* argv[] = {"sleep", "2", nullptr};
        ::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ);
        const char answer = ours ? 'y' : 'n';
        [[maybe_unused]] ssize_t n = ::write(ready[1], &answer, 1);
        // Alive while the parent looks.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::_exit(0);
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');

    // While the child lives, the parent is refused and is told the child's pid and text "vorl -a
    // a1 run".
    std::optional<ClaimHolder> holder = claim_for_process(path, "vorl -a a1 resume");
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->pid, child);
    EXPECT_EQ(holder->what, "vorl -a a1 run");

    int status = 0;
    ::waitpid(child, &status, 0);
    // The child's own child (sleep) still runs but did not inherit the claim.
    EXPECT_FALSE(claim_for_process(path, "vorl -a a1 resume").has_value());
    // Once the parent holds the claim, a second call with a different text still returns nullopt,
    // and the file's first line is now the parent's pid.
    EXPECT_FALSE(claim_for_process(path, "again").has_value()) << "ours already: no refusal";
    std::ifstream in(path);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, std::to_string(::getpid()));
}

// No stamp for a missing file. Stamping an unchanged file twice gives equal stamps, and replacing
// the file by rename changes the stamp even though the path stays the same.
TEST_F(FileLockTest, StampsTellAReplacedFile) {
    const fs::path path = dir / "f.yaml";
    EXPECT_FALSE(file_stamp(path).has_value());
    std::ofstream(path) << "a: 1\n";
    const std::optional<FileStamp> first = file_stamp(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(file_stamp(path), first);
    std::ofstream(dir / "new") << "a: 2\n";
    fs::rename(dir / "new", path);
    EXPECT_NE(file_stamp(path), first);
}

}  // namespace
}  // namespace vorl
