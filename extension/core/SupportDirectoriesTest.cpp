/*
 * Checks the fixed support paths and how createSupportDirectories behaves under a private
 * temporary root: missing subdirectories get full permissions, existing paths and plain files are
 * left alone, and each failure logs one line. The fixture gives each test a fresh directory, which
 * `at` puts in front of the absolute support paths, and deletes it afterwards.
 */
#include "core/SupportDirectories.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dispatch/PlatformTestSupport.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

class SupportDirectoriesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The random seed and test name keep runs and tests apart; remove_all first clears
        // anything a previous run left.
        root_ =
            fs::temp_directory_path() /
            ("varnel-support-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ignored;
        // Restores owner access to the root so remove_all can delete it even if a test narrowed
        // its permissions.
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root_, ignored);
    }
    // Plain concatenation, since the support paths are absolute and fs::path's / would discard
    // root_.
    fs::path at(const std::string& path) const { return fs::path(root_.string() + path); }

    fs::path root_;
};

TEST_F(SupportDirectoriesTest, PathsAreTheFixedOnes) {
    EXPECT_EQ(supportDirectory(), "/Library/Application Support/Varnel/Varnel 2/");
    EXPECT_EQ(
        supportSubdirectories(),
        (std::vector<std::string>{"/Library/Application Support/Varnel/Varnel 2/Profiles/",
                                  "/Library/Application Support/Varnel/Varnel 2/Configuration/"}));
}

TEST_F(SupportDirectoriesTest, CreatesMissingSubdirectoriesWithFullPermissionsOnly) {
    fs::create_directories(at(supportDirectory()));
    fs::create_directories(at(supportSubdirectories()[1]));
    // owner_all differs from perms::all, so the check below shows the existing Configuration
    // directory kept its permissions.
    fs::permissions(at(supportSubdirectories()[1]), fs::perms::owner_all);
    testing::ScopedLogCapture logs;

    createSupportDirectories(root_.string());

    EXPECT_EQ(fs::status(at(supportSubdirectories()[0])).permissions(), fs::perms::all);
    EXPECT_EQ(fs::status(at(supportSubdirectories()[1])).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(logs.standardOut.lines().empty());
}

TEST_F(SupportDirectoriesTest, PlainFileCountsAsExisting) {
    fs::create_directories(at(supportDirectory()));
    // The parent of ".../Profiles/" is ".../Profiles", so this makes a plain file named Profiles.
    std::ofstream(at(supportSubdirectories()[0]).parent_path()) << "x";
    testing::ScopedLogCapture logs;
    createSupportDirectories(root_.string());
    EXPECT_TRUE(fs::is_regular_file(at(supportSubdirectories()[0]).parent_path()));
    EXPECT_TRUE(fs::is_directory(at(supportSubdirectories()[1])));
    EXPECT_EQ(logs.standardOut.lines(), std::vector<std::string>{});
}

TEST_F(SupportDirectoriesTest, EachFailureIsOneLineAndTheRestIsStillAttempted) {
    // A plain file where the parent "Varnel" should be: every creation below it fails.
    fs::create_directories(at("/Library/Application Support"));
    std::ofstream(at("/Library/Application Support/Varnel")) << "x";
    testing::ScopedLogCapture logs;
    createSupportDirectories(root_.string());
    // The support directory and both subdirectories each fail below the plain file, giving 3
    // lines.
    EXPECT_EQ(logs.standardOut.lines().size(), 3u);
}

}  // namespace
}  // namespace varnel
