// Runs the real VarnelExtension on the sample trace and checks its answers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace varnel {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

class TraceReplayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ =
            fs::temp_directory_path() /
            ("varnel-replay-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the program with arguments (shell words) and returns its exit status. Without
    // --flows, root would start the real firewall: `unprivileged` runs it as nobody instead.
    int run(const std::string& arguments, bool unprivileged = false) {
        std::string wrapper = unprivileged && geteuid() == 0
                                  ? "setpriv --reuid=65534 --regid=65534 --clear-groups "
                                  : "";
        std::string command = "VARNEL_ROOT='" + dir_.string() + "' " + wrapper +
                              "'" VARNEL_EXTENSION_PATH "' " + arguments + " >'" +
                              (dir_ / "out").string() + "' 2>'" + (dir_ / "err").string() + "'";
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir_;
};

TEST_F(TraceReplayTest, SampleTraceIsAnsweredLineByLineAndPausedFlowsAreResumed) {
    ASSERT_EQ(run("--flows '" VARNEL_SAMPLE_TRACE "'"), 0);
    // Both switches start off, so every described flow is allowed; flows without a descriptor
    // (other endpoint kind, malformed token, exited process) are allowed; the flow of neither
    // direction is paused and, with no main application, resumed with allow.
    EXPECT_EQ(contents(dir_ / "out"),
              "{\"flow\": \"f1\", \"verdict\": \"allow\"}\n"
              "{\"flow\": \"f2\", \"verdict\": \"allow\"}\n"
              "{\"flow\": \"f3\", \"verdict\": \"allow\"}\n"
              "{\"flow\": \"f4\", \"verdict\": \"allow\"}\n"
              "{\"flow\": \"f5\", \"verdict\": \"pause\"}\n"
              "{\"flow\": \"f5\", \"resume\": \"allow\"}\n");
    std::string err = contents(dir_ / "err");
    EXPECT_NE(err.find("trace line 6: skipped: not a JSON object\n"), std::string::npos) << err;
    EXPECT_NE(err.find("trace line 7: skipped: missing \"id\"\n"), std::string::npos) << err;
    // The standard-output channel goes to standard error in trace mode.
    EXPECT_NE(err.find("Error: No such process\n"), std::string::npos) << err;
    EXPECT_TRUE(fs::is_directory(dir_ / "Library/Application Support/Varnel/Varnel 2/Profiles"));
}

TEST_F(TraceReplayTest, CommandLineErrorsExitWithUsageStatus) {
    EXPECT_EQ(run("", true), 2);
    EXPECT_NE(contents(dir_ / "err").find("--flows FILE"), std::string::npos);
    EXPECT_EQ(run("--flows"), 2);
    EXPECT_EQ(run("--frobnicate"), 2);
    EXPECT_EQ(run("--flows nfqueue --queue 65536"), 2);
    EXPECT_EQ(run("--help"), 0);
}

}  // namespace
}  // namespace varnel
