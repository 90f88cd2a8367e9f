/*
 * Checks how Parse turns a list of arguments, program name first, into the broker's port, worker
 * number, process mode and switches. A parameterised table covers the values, and its test puts a
 * program path in front of each row before parsing. Two tests with local tables cover the plain
 * switches and the master's process id. Unusable or absent values fall back to port 6015, worker
 * -1 and mode 0.
 */
#include "server/broker_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/param_names.h"

namespace qel {
namespace {

struct Case {
  std::vector<std::string> parameters;  // after the program
  int32_t port;
  int32_t worker;
  uint8_t mode;
  bool mode_given;
};

std::string ParametersText(const Case& c) {
  std::string text;
  for (const std::string& parameter : c.parameters) text += (text.empty() ? "" : " ") + parameter;
  return text;
}

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << ParametersText(c); }

class BrokerCommandLineCase : public ::testing::TestWithParam<Case> {};

TEST_P(BrokerCommandLineCase, ReadsPortWorkerAndMode) {
  const Case& c = GetParam();
  std::vector<std::string> arguments{"/opt/qel/qelbroker"};
  arguments.insert(arguments.end(), c.parameters.begin(), c.parameters.end());
  const auto line = TBrokerCommandLine::Parse(arguments);
  EXPECT_EQ(line.base_port, c.port);
  EXPECT_EQ(line.worker_number, c.worker);
  EXPECT_EQ(line.process_mode, c.mode);
  EXPECT_EQ(line.process_mode_given, c.mode_given);
  // Only -1 means master; worker 0 is an ordinary worker, as the row with "-Worker", "0" shows.
  EXPECT_EQ(line.IsMaster(), c.worker == -1);
  // The restart arguments are the parameters exactly as given, without the program and including
  // those that Parse couldn't use.
  EXPECT_EQ(line.restart_arguments, c.parameters);
}

// A dollar sign marks a hexadecimal value: $1F40 is 4096 + 3840 + 64 = 8000. When both process
// modes are given, the later one wins, so that row expects 2.
INSTANTIATE_TEST_SUITE_P(
    Parameters, BrokerCommandLineCase,
    ::testing::Values(
        Case{{}, 6015, -1, 0, false}, Case{{"-port", "7000"}, 7000, -1, 0, false},
        Case{{"-PORTNUMBER", "7000"}, 7000, -1, 0, false},  // leading characters count
        Case{{"-PORT", "seven"}, 6015, -1, 0, false}, Case{{"-PORT"}, 6015, -1, 0, false},
        Case{{"-PORT", "70000"}, 6015, -1, 0, false},  // no socket has that port
        Case{{"-PORT", "0"}, 6015, -1, 0, false}, Case{{"-PORT", "$1F40"}, 8000, -1, 0, false},
        Case{{"-worker", "3"}, 6015, 3, 0, false},
        Case{{"-WORKER", "x", "-PORT", "7100"}, 7100, -1, 0, false},
        Case{{"-Worker", "0", "-port", "7200"}, 7200, 0, 0, false},
        Case{{"-singleprocess"}, 6015, -1, 1, true},
        Case{{"-SINGLEPROCESSES"}, 6015, -1, 1, true},  // its first 14 characters match
        Case{{"-MultiProcess"}, 6015, -1, 2, true},
        Case{{"-MULTIPROCESSX"}, 6015, -1, 0, false},  // 14 characters against 13
        Case{{"-SINGLEPROCESS", "-MULTIPROCESS"}, 6015, -1, 2, true},
        Case{{"singleprocess"}, 6015, -1, 0, false}),
    [](const auto& info) { return test::PlacedCaseName(info.index, ParametersText(info.param)); });

// Unlike the process mode, these switches must match as a whole, so -REGISTERED sets nothing. They
// need a leading dash or slash and ignore case, whereas guard is a bare lowercase word that counts
// as the first parameter but not after -PORT.
TEST(BrokerCommandLine, Switches) {
  struct SwitchCase {
    std::vector<std::string> arguments;
    bool register_urls;
    bool no_messenger;
    bool guard;
  };
  const SwitchCase cases[] = {
      {{"qelbroker", "-REGISTER"}, true, false, false},
      {{"qelbroker", "/register"}, true, false, false},
      {{"qelbroker", "REGISTER"}, false, false, false},
      {{"qelbroker", "-REGISTERED"}, false, false, false},
      {{"qelbroker", "-nomsg"}, false, true, false},
      {{"qelbroker", "/NOMSG", "-PORT", "7000"}, false, true, false},
      {{"qelbroker", "guard", "-PORT", "7000"}, false, false, true},
      {{"qelbroker", "GUARD"}, false, false, false},
      {{"qelbroker", "-PORT", "guard"}, false, false, false},
      {{"-REGISTER"}, false, false, false},  // the program itself is no switch
  };
  for (const SwitchCase& c : cases) {
    const auto line = TBrokerCommandLine::Parse(c.arguments);
    // The last argument labels a failure, so every row needs at least one argument for back() to
    // be valid.
    EXPECT_EQ(line.register_urls, c.register_urls) << c.arguments.back();
    EXPECT_EQ(line.no_messenger, c.no_messenger) << c.arguments.back();
    EXPECT_EQ(line.started_by_guard, c.guard) << c.arguments.back();
  }
}

// The master names itself on its workers' command lines; the worker number and port
// read as before beside it.
TEST(BrokerCommandLine, MasterOfAWorker) {
  // A master of 0 means none was named: the rows expect it when the parameter is absent, has no
  // value or isn't a number. The worker number is still read in each of them.
  struct MasterCase {
    std::vector<std::string> arguments;
    int32_t master;
    int32_t worker;
    int32_t port;
  };
  const MasterCase cases[] = {
      {{"qelbroker", "-worker", "3", "-MASTERPID", "4321", "-PORT", "7000"}, 4321, 3, 7000},
      {{"qelbroker", "-worker", "3", "-masterpid", "17"}, 17, 3, 6015},
      {{"qelbroker", "-worker", "3"}, 0, 3, 6015},
      {{"qelbroker", "-worker", "3", "-MASTERPID", "x"}, 0, 3, 6015},
      {{"qelbroker", "-worker", "3", "-MASTERPID"}, 0, 3, 6015},
  };
  for (const MasterCase& c : cases) {
    const auto line = TBrokerCommandLine::Parse(c.arguments);
    EXPECT_EQ(line.master_pid, c.master) << c.arguments.back();
    EXPECT_EQ(line.worker_number, c.worker) << c.arguments.back();
    EXPECT_EQ(line.base_port, c.port) << c.arguments.back();
  }
}

// The list lacks even a program name here, so Parse must not assume that a first element exists.
TEST(BrokerCommandLine, EmptyCommandLine) {
  const auto line = TBrokerCommandLine::Parse({});
  EXPECT_EQ(line.base_port, 6015);
  EXPECT_TRUE(line.IsMaster());
  EXPECT_TRUE(line.restart_arguments.empty());
}

}  // namespace
}  // namespace qel
