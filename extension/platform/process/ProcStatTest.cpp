/*
 * Checks that parseProcStat reads the fields after the last ')' whatever the command name holds,
 * and that it rejects text that is cut short or not numeric.
 */
#include "platform/process/ProcStat.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel {
namespace {

// Fields 3 to 52 of a real stat line, session (field 6) 4100 and start time (field 22) 987654.
constexpr const char* kFields =
    " S 1 4000 4100 34816 4200 4194560 500 0 0 0 1 2 0 0 20 0 1 0 987654 9000000 300 "
    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n";

// A stat text and its expected start time. Every parsed case shares kFields, so the session is
// 4100 in all of them.
struct StatCase {
    const char* name;
    std::string text;
    std::optional<uint64_t> startTime;  // absent: not parsed
};

class ProcStatTest : public ::testing::TestWithParam<StatCase> {};

TEST_P(ProcStatTest, ReadsTheFieldsAfterTheLastParenthesis) {
    std::optional<ProcStat> stat = parseProcStat(GetParam().text);
    // A case with no expected start time must not parse at all.
    if (!GetParam().startTime) {
        EXPECT_FALSE(stat);
        return;
    }
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->startTime, *GetParam().startTime);
    EXPECT_EQ(stat->session, 4100);
}

// ClosingParenthesisAndFakeFields puts a ')' and twenty numbers inside the name, which a read from
// the first ')' would take. StartTimeNotANumber fails because from_chars stops at the x of 98x7,
// short of the field's end.
INSTANTIATE_TEST_SUITE_P(
    Names, ProcStatTest,
    ::testing::Values(
        StatCase{"Plain", std::string("1234 (curl)") + kFields, 987654},
        StatCase{"Spaces", std::string("1234 (Web Content)") + kFields, 987654},
        StatCase{"Newline", std::string("1234 (ab\ncd)") + kFields, 987654},
        StatCase{"NewlineOnly", std::string("1234 (\n)") + kFields, 987654},
        StatCase{
            "ClosingParenthesisAndFakeFields",
            std::string("1234 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19)") + kFields,
            987654},
        StatCase{"NewlineThenParenthesis", std::string("1234 (a\n) S 9 9)") + kFields, 987654},
        StatCase{"NoParenthesis", std::string("1234 curl") + kFields, std::nullopt},
        StatCase{"CutBeforeStartTime", "1234 (curl) S 1 4000 4100 34816 4200 0 0 0 0 0 1 2 0",
                 std::nullopt},
        StatCase{"StartTimeNotANumber",
                 "1234 (curl) S 1 4000 4100 34816 4200 4194560 500 0 0 0 1 2 0 0 20 0 1 0 98x7",
                 std::nullopt},
        StatCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel
