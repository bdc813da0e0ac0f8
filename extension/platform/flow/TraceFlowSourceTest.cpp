/*
 * Drives TraceFlowSource with a scripted provider to check the order of answer lines, resumes that
 * arrive from other threads, and the diagnostics for skipped lines. It also checks that re-adding
 * a pid gives a new process instance, and that out-of-range or fractional numbers are refused.
 */
#include "platform/flow/TraceFlowSource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varnel {
namespace {

// Drops flows whose process path (from the installed process queries) is /usr/bin/evil, pauses
// flows whose id starts with 'p' and resumes each of them twice from a thread of its own (the
// second resume must be ignored), allows the rest.
class ScriptedProvider final : public NEFilterDataProvider {
  public:
    // Every resumer thread must be joined before the vector is destroyed, since destroying a
    // joinable std::thread terminates the program.
    ~ScriptedProvider() override {
        for (auto& thread : resumers_) {
            thread.join();
        }
    }
    void startFilterWithCompletionHandler(const NEErrorCompletion& completion) override {
        applySettings(NEFilterSettings({}, kNEFilterActionFilterData), completion);
    }
    void stopFilterWithReason(int, const std::function<void()>& completion) override {
        completion();
    }
    NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<NEFilterFlow>& flow) override {
        // Only a 32-byte token is inspected; the pid is read from byte offset 20, word 5 of the
        // trace token.
        if (flow->sourceAppAuditToken && flow->sourceAppAuditToken->size() == 32) {
            int32_t pid = 0;
            std::memcpy(&pid, flow->sourceAppAuditToken->data() + 20, sizeof(pid));
            // The lookup goes through the installed process queries, which in trace mode are the
            // source's table.
            if (processQueries().executablePath(pid) == "/usr/bin/evil") {
                return NEFilterNewFlowVerdict::dropVerdict();
            }
        }
        if (flow->identifier.starts_with("p")) {
            // The thread holds its own reference, so the provider outlives run()'s copy while a
            // resume is pending.
            std::shared_ptr<NEFilterDataProvider> self = shared_from_this();
            resumers_.emplace_back([self, flow] {
                // Only this first resume, drop, is written; the second one finds the flow no
                // longer paused.
                self->resumeFlow(flow, NEFilterNewFlowVerdict::dropVerdict());
                self->resumeFlow(flow, NEFilterNewFlowVerdict::allowVerdict());
            });
            return NEFilterNewFlowVerdict::pauseVerdict();
        }
        return NEFilterNewFlowVerdict::allowVerdict();
    }

  private:
    std::vector<std::thread> resumers_;
};

// Lines: 1 process 7, 2 flow a from pid 7 (dropped), 3 flow p1 (paused), 4 blank (skipped), 5 not
// JSON, 6 no id, 7 direction as text, 8 pid 7 exits, 9 flow c, which is allowed because pid 7 is
// gone.
TEST(TraceFlowSourceTest, AnswersEachFlowInOrderIgnoresSecondResumesAndReportsBadLines) {
    std::istringstream trace(
        R"({"process": {"pid": 7, "path": "/usr/bin/evil"}})"
        "\n"
        R"({"flow": {"id": "a", "token": {"pid": 7, "euid": 0}, "direction": 2, "remote": {"host": "1.2.3.4", "port": "80"}, "protocol": 6}})"
        "\n"
        R"({"flow": {"id": "p1", "direction": 2, "remote": {"host": "1.2.3.4", "port": "80"}, "protocol": 6}})"
        "\n"
        "\n"
        "{not json\n"
        R"({"flow": {"direction": 2, "protocol": 6}})"
        "\n"
        R"({"flow": {"id": "b", "direction": "two", "protocol": 6}})"
        "\n"
        R"({"process": {"pid": 7, "exited": true}})"
        "\n"
        R"({"flow": {"id": "c", "token": {"pid": 7, "euid": 0}, "direction": 2, "socket": false}})"
        "\n");
    std::ostringstream answers;
    std::ostringstream diagnostics;
    int status = 0;
    {
        TraceFlowSource source(trace, answers, diagnostics, false);
        status = source.run([] { return std::make_shared<ScriptedProvider>(); });
    }
    EXPECT_EQ(status, 0);
    std::string out = answers.str();
    // The resume of p1 may be written at any point after its pause, but exactly once.
    std::string pause = "{\"flow\": \"p1\", \"verdict\": \"pause\"}\n";
    std::string resume = "{\"flow\": \"p1\", \"resume\": \"drop\"}\n";
    // The resumer thread may write at any point after the pause, so the resume is located, then
    // removed before the exact comparison.
    size_t resumeAt = out.find(resume);
    ASSERT_NE(resumeAt, std::string::npos) << out;
    EXPECT_GT(resumeAt, out.find(pause));
    out.erase(resumeAt, resume.size());
    EXPECT_EQ(out, "{\"flow\": \"a\", \"verdict\": \"drop\"}\n" + pause +
                       "{\"flow\": \"c\", \"verdict\": \"allow\"}\n");
    EXPECT_EQ(diagnostics.str(),
              "trace line 5: skipped: not a JSON object\n"
              "trace line 6: skipped: missing \"id\"\n"
              "trace line 7: skipped: \"direction\" has the wrong type\n");
}

TEST(TraceProcessTableTest, ProcessLineWithTheSameStartTimeIsAnExec) {
    TraceProcessTable table;
    // The fields are path, responsible pid and start time; the responsible pid is given as 0 here.
    table.add(7, {"/usr/bin/python3", 0, 5});
    std::optional<ProcessInstance> before = table.processInstance(7);
    table.add(7, {"/usr/bin/curl", 0, 5});
    std::optional<ProcessInstance> after = table.processInstance(7);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->startTime, 5u);
    // The start time is unchanged, yet the instance differs because add issued a new executable
    // identity.
    EXPECT_NE(after, before);
    EXPECT_EQ(table.processInstance(7), after);
    EXPECT_EQ(table.executablePath(7), "/usr/bin/curl");
}

TEST(TraceFlowSourceTest, NumbersThatTheirFieldCannotHoldAreRefused) {
    // Each line would otherwise be read as another value: pid 2^32 + 4242 as pid 4242, euid -1
    // as 4294967295; and a fraction beyond the range of an int is undefined behaviour to convert.
    std::istringstream trace(
        R"({"process": {"pid": 4294971538, "path": "/bin/nc"}})"
        "\n"
        R"({"process": {"pid": 4242, "path": "/bin/nc", "starttime": -1}})"
        "\n"
        R"({"flow": {"id": "a", "token": {"pid": 4242, "euid": -1}, "direction": 2, "protocol": 6}})"
        "\n"
        R"({"flow": {"id": "b", "direction": 2, "protocol": 5.5e22}})"
        "\n"
        R"({"flow": {"id": "c", "direction": 2.0, "protocol": 6}})"
        "\n"
        R"({"flow": {"id": "d", "direction": 18446744073709551615, "protocol": 6}})"
        "\n");
    std::ostringstream answers;
    std::ostringstream diagnostics;
    {
        TraceFlowSource source(trace, answers, diagnostics, false);
        EXPECT_EQ(source.run([] { return std::make_shared<ScriptedProvider>(); }), 0);
    }
    // Every line is refused, so no flow reaches the provider and nothing is answered.
    EXPECT_EQ(answers.str(), "");
    EXPECT_EQ(diagnostics.str(),
              "trace line 1: skipped: \"pid\" is out of range\n"
              "trace line 2: skipped: \"starttime\" is out of range\n"
              "trace line 3: skipped: \"euid\" is out of range\n"
              "trace line 4: skipped: \"protocol\" has the wrong type\n"
              "trace line 5: skipped: \"direction\" has the wrong type\n"
              "trace line 6: skipped: \"direction\" is out of range\n");
}

}  // namespace
}  // namespace varnel
