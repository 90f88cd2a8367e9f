// The text a locator question leaves in the log: control characters and backslashes are
// written as "\xNN", so that a question cannot start a line of its own or pass for an
// escape, and a long question is cut.
#include <gtest/gtest.h>

#include <string>

#include "wire/locator_log.h"

namespace qel::test {
namespace {

struct ShownCase {
  const char* name;
  std::string question;
  std::string shown;
};

void PrintTo(const ShownCase& c, std::ostream* os) { *os << c.name; }

class LocatorLogTextTest : public ::testing::TestWithParam<ShownCase> {};

TEST_P(LocatorLogTextTest, WritesTheQuestionOnOneLine) { EXPECT_EQ(LocatorLogText(GetParam().question), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Texts, LocatorLogTextTest,
    ::testing::Values(
        ShownCase{"Plain", "#COMMAND#SERVER_IMPLEMENTS_LIBRARY_2 sample#END#", "#COMMAND#SERVER_IMPLEMENTS_LIBRARY_2 sample#END#"},
        ShownCase{"LineBreaks", "a\r\nb", "a\\x0D\\x0Ab"},
        ShownCase{"NulAndDelete", std::string("a\0b\x7F", 4), "a\\x00b\\x7F"},
        ShownCase{"Backslash", "a\\x0Ab", "a\\x5Cx0Ab"},
        ShownCase{"HighBytesStay", "S\xE3o", "S\xE3o"},
        ShownCase{"LongIsCut", std::string(kLocatorLogTextLimit + 5, 'q'), std::string(kLocatorLogTextLimit, 'q') + "..."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::test
