/*
 * Tests two run-option helpers. free_space_warning must warn only below ten percent free space and
 * show the percentage in a short form. copy_tree copies a directory tree: it follows links, keeps
 * modes and times, leaves out directories of a given name and does not loop through a link back to
 * its own top. Each warning case is a named parameter. The copy test builds its tree under a
 * temporary root named after the process id and checks the copy there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/run_options.h"

namespace vorl::cli {
namespace {

namespace fs = std::filesystem;

struct FreeSpaceCase {
    const char* name;
    double percent;
    // The percentage as it must appear in the message.
    const char* shown;  // nullptr: no warning
};

class FreeSpace : public testing::TestWithParam<FreeSpaceCase> {};

// Exactly 10 gives no warning. Below it the cases show the number's text: 9.99 and 9.5 as given,
// 9.0 keeping its ".0", and 1/3 with sixteen digits. The message has fixed line breaks and an
// eight-blank indent.
TEST_P(FreeSpace, WarnsBelowTenPercentWithTheShortestNumber) {
    const FreeSpaceCase& c = GetParam();
    std::optional<std::string> warning = free_space_warning(c.percent, "/media", "vorl");
    if (c.shown == nullptr) {
        EXPECT_FALSE(warning);
        return;
    }
    ASSERT_TRUE(warning);
    EXPECT_EQ(*warning, std::string("Free space on /media is\n        only ") + c.shown +
                            ".  If disk space is too low, vorl will\n        not be able to "
                            "write logs or other neccessary files");
}

INSTANTIATE_TEST_SUITE_P(
    Percentages, FreeSpace,
    testing::Values(FreeSpaceCase{"exactly_ten", 10.0, nullptr},
                    FreeSpaceCase{"plenty", 55.5, nullptr},
                    FreeSpaceCase{"just_below", 9.99, "9.99"},
                    FreeSpaceCase{"half_way", 9.5, "9.5"}, FreeSpaceCase{"whole", 9.0, "9.0"},
                    FreeSpaceCase{"long_fraction", 1.0 / 3, "0.3333333333333333"}),
    [](const testing::TestParamInfo<FreeSpaceCase>& info) { return std::string(info.param.name); });

class CopyTree : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart. remove_all first clears anything an
        // earlier run with the same id left behind.
        root = fs::temp_directory_path() / ("vorl-copy-tree-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "src" / "sub");
    }
    void TearDown() override { fs::remove_all(root); }
    void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
    fs::path root;
};

TEST_F(CopyTree, FollowsLinksKeepsModesAndTimesLeavesOutTheCopyDirectory) {
    write(root / "src" / "a.yaml", "a: 1\n");
    write(root / "src" / "sub" / "b.sh", "echo b\n");
    // 0750 is checked on the copy to show modes survive.
    fs::permissions(root / "src" / "sub" / "b.sh", fs::perms(0750));
    write(root / "outside.yaml", "linked\n");
    fs::create_symlink(root / "outside.yaml", root / "src" / "link.yaml");
    fs::create_directories(root / "src" / ".bootprep-x" / "old");
    fs::create_directories(root / "src" / "sub" / ".bootprep-x");
    // A link from src/sub back to src: copying through it would repeat the tree without end.
    fs::create_directory_symlink(root / "src", root / "src" / "sub" / "loop");
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(root / "src" / "a.yaml", old_time);

    // Directories named ".bootprep-x" are left out at every depth: both the top one and the one
    // under sub are checked below.
    copy_tree(root / "src", root / "dst", ".bootprep-x");

    EXPECT_TRUE(fs::is_regular_file(root / "dst" / "a.yaml"));
    EXPECT_FALSE(fs::is_symlink(root / "dst" / "link.yaml"));
    std::ifstream linked(root / "dst" / "link.yaml");
    std::string text;
    std::getline(linked, text);
    EXPECT_EQ(text, "linked");
    EXPECT_EQ(fs::status(root / "dst" / "sub" / "b.sh").permissions(), fs::perms(0750));
    // The time is compared exactly, so the copy must keep the source's modification time rather
    // than take the copy's own time.
    EXPECT_EQ(fs::last_write_time(root / "dst" / "a.yaml"), old_time);
    EXPECT_FALSE(fs::exists(root / "dst" / ".bootprep-x"));
    EXPECT_FALSE(fs::exists(root / "dst" / "sub" / ".bootprep-x"));
    // The link back to the top is not followed into an endless copy.
    EXPECT_FALSE(fs::exists(root / "dst" / "sub" / "loop" / "sub" / "loop"));
}

}  // namespace
}  // namespace vorl::cli
