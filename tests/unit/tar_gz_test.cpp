/*
 * Checks tar_gz_entry_names against a gzip tar archive that the system tar builds in a temporary
 * directory named per process. The function must give entry names in archive order, stopping at a
 * limit. It must throw Error for a file that is not an archive, for a cut-off archive and for a
 * missing file. SetUp builds a new tree and archive before each test, and TearDown deletes them.
 */
#include "support/tar_gz.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/errors.h"

namespace vorl {
namespace {

namespace fs = std::filesystem;

class TarGzTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the directory name keeps test processes that run at the same time
        // apart.
        m_dir = fs::temp_directory_path() / ("vorl-tar-gz-" + std::to_string(::getpid()));
        // Clears anything left behind by an earlier run that did not reach TearDown.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "example-1.0.0" / "content");
        for (const char* name : {"example-1.0.0/manifest.yaml", "example-1.0.0/content/a",
                                 "example-1.0.0/content/b"}) {
            // Each file holds its own name and a newline, so no entry is empty.
            std::ofstream(m_dir / name) << name << '\n';
        }
        // The archive as a product's media archive is made: gzip-compressed tar.
        const std::string command = "cd '" + m_dir.string() +
                                    "' && tar -czf example.tar.gz example-1.0.0/manifest.yaml "
                                    "example-1.0.0/content";
        // Needs a shell and tar; if the command fails, SetUp fails the test.
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Returns the message of the Error that is thrown, or "" if nothing is thrown. Exceptions of
    // other types are not caught here.
    std::string error_of(const fs::path& path) {
        try {
            tar_gz_entry_names(path, 11);
        } catch (const Error& error) {
            return error.what();
        }
        return "";
    }

    fs::path m_dir;
};

TEST_F(TarGzTest, NamesTheFirstEntriesUpToTheLimit) {
    const fs::path archive = m_dir / "example.tar.gz";
    // tar lists the content directory itself, as "content/", before its files. The manifest comes
    // first because it is named first on the command line.
    const std::vector<std::string> all = {"example-1.0.0/manifest.yaml", "example-1.0.0/content/",
                                          "example-1.0.0/content/a", "example-1.0.0/content/b"};
    std::vector<std::string> names = tar_gz_entry_names(archive, 11);
    // The order of a and b follows the directory listing, so only the entries from index 2 on are
    // sorted before comparing.
    std::sort(names.begin() + 2, names.end());  // directory order inside content/
    EXPECT_EQ(names, all);
    // A limit of 2 returns exactly the first two names, in archive order.
    EXPECT_EQ(tar_gz_entry_names(archive, 2),
              std::vector<std::string>(all.begin(), all.begin() + 2));
}

TEST_F(TarGzTest, WhatIsNotAWholeTarGzIsAnError) {
    std::ofstream(m_dir / "plain.tar.gz") << "not an archive at all\n";
    EXPECT_FALSE(error_of(m_dir / "plain.tar.gz").empty());

    // Cut inside the first entry's header.
    const std::string whole = [&] {
        std::ifstream in(m_dir / "example.tar.gz", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    std::ofstream(m_dir / "cut.tar.gz", std::ios::binary) << whole.substr(0, 30);
    EXPECT_FALSE(error_of(m_dir / "cut.tar.gz").empty());

    const std::string missing = error_of(m_dir / "missing.tar.gz");
    // The error for a file that does not exist must name that file.
    EXPECT_NE(missing.find("missing.tar.gz"), std::string::npos) << missing;
}

}  // namespace
}  // namespace vorl
