/*
 * Checks how arguments are found by index, as switches and as values following a name. The
 * argument list is static state shared by the whole process, so the fixture saves it before each
 * test and puts it back afterwards, leaving tests free to replace it with Set.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::platform {
namespace {

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = CommandLine::Arguments(); }
  void TearDown() override { CommandLine::Set(saved_); }

 private:
  std::vector<std::string> saved_;
};

TEST_F(CommandLineTest, StartsFromTheProcessArguments) {
  ASSERT_FALSE(CommandLine::Arguments().empty());
  EXPECT_NE(CommandLine::ParamStr(0).find("platform_tests"), std::string::npos);
}

TEST_F(CommandLineTest, ParametersByIndex) {
  const char* argv[] = {"/opt/qel/qelbroker", "-PORT", "7000"};
  CommandLine::Set(3, argv);
  // The count leaves out the program name: three entries give 2, and 0 to 2 are the valid indexes.
  // An index outside them yields an empty string.
  EXPECT_EQ(CommandLine::ParamCount(), 2);
  EXPECT_EQ(CommandLine::ParamStr(0), "/opt/qel/qelbroker");
  EXPECT_EQ(CommandLine::ParamStr(2), "7000");
  EXPECT_EQ(CommandLine::ParamStr(3), "");
  EXPECT_EQ(CommandLine::ParamStr(-1), "");
}

TEST_F(CommandLineTest, SwitchesTakeADashOrSlashAndIgnoreCase) {
  CommandLine::Set({"prog", "-asynclog", "/NoInit", "NOMSG", "-REGISTERX", "-"});
  EXPECT_TRUE(CommandLine::FindSwitch("ASYNCLOG"));
  EXPECT_TRUE(CommandLine::FindSwitch("NOINIT"));
  EXPECT_FALSE(CommandLine::FindSwitch("NOMSG"));     // no switch character
  EXPECT_FALSE(CommandLine::FindSwitch("REGISTER"));  // a longer word
  EXPECT_FALSE(CommandLine::FindSwitch("prog"));      // the program is no switch
}

TEST_F(CommandLineTest, ValueAfterAName) {
  CommandLine::Set({"prog", "-rcache", "12", "-EVMAN", "0", "-NOINIT"});
  EXPECT_EQ(CommandLine::ValueAfter("-RCACHE"), "12");
  EXPECT_EQ(CommandLine::ValueAfter("-evman"), "0");
  // Nothing follows the last argument, so the result is the same empty string as for a name that
  // is absent.
  EXPECT_EQ(CommandLine::ValueAfter("-NOINIT"), "");
  EXPECT_EQ(CommandLine::ValueAfter("-PORT"), "");
}

}  // namespace
}  // namespace qel::platform
