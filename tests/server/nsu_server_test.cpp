// The counter service on its pipe and the client that asks it: in-process calls skip the
// pipe, other processes are served one request per connection, and broken requests are
// refused without harm.
#include "server/counters/nsu_server.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "foundation/little_endian.h"
#include "foundation/scratch_folder.h"
#include "server/counters/counter_generator.h"

namespace qel {
namespace {

// The counter "port" only names the pipe and the mutex: one range of eight per test
// process, so tests running side by side never share a pipe.
int32_t TestPort() { return static_cast<int32_t>(getpid()) * 8; }

TEST(CounterRequest, RoundTripsAndRefusesBadLengths) {
  const std::string body = EncodeCounterRequest({"ORDERS", "sales", 5});
  const TCounterRequestBody back = DecodeCounterRequest(body);
  EXPECT_EQ(back.name, "ORDERS");
  EXPECT_EQ(back.alias, "sales");
  EXPECT_EQ(back.step, 5);

  std::string beyond = body;
  StoreInt32(beyond.data(), 1000000);  // name longer than the body
  EXPECT_THROW(DecodeCounterRequest(beyond), ENsuError);
  std::string negative = body;
  StoreInt32(negative.data(), -4);
  EXPECT_THROW(DecodeCounterRequest(negative), ENsuError);
  EXPECT_THROW(DecodeCounterRequest(EncodeCounterRequest({std::string(255, 'N'), "", 0})),
               ENsuError);
  EXPECT_THROW(DecodeCounterRequest(body.substr(0, body.size() - 1)), ENsuError);
}

TEST(NsuServer, MasterCallsSkipThePipe) {
  test::ScratchFolder folder;
  const int32_t port = TestPort();
  TqelNsuServer server(port, folder.Path().string() + "/", 0, 2147000000, nullptr);
  server.Manager().SetVersion(1);
  for (const char* host : {"", "localhost", "127.0.0.1"}) {
    TCounterGenerator generator(port, host);
    EXPECT_GT(generator.NextCounterValue("", " orders ", 0), 0);
  }
  EXPECT_EQ(server.Manager().Counters().at(0).name, "ORDERS");
  EXPECT_EQ(server.Manager().Counters().at(0).value, 3);
}

TEST(NsuServer, OtherProcessesGetDistinctNumbersThroughThePipe) {
  test::ScratchFolder folder;
  const int32_t port = TestPort() + 1;
  TqelNsuServer server(port, folder.Path().string() + "/", 0, 2147000000, nullptr);
  server.Manager().SetVersion(1);
  const std::string results = folder / "results";
  std::vector<pid_t> children;
  for (int child = 0; child < 4; ++child) {
    const pid_t pid = fork();
    if (pid == 0) {
      // An address no in-process provider answers for: the request goes over the pipe.
      {
        TCounterGenerator generator(port, "worker-side");
        std::ofstream out(results + std::to_string(child));
        for (int i = 0; i < 25; ++i) out << generator.NextCounterValue("", "c", 0) << "\n";
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<int32_t> numbers;
  for (int child = 0; child < 4; ++child) {
    std::ifstream in(results + std::to_string(child));
    for (int32_t n; in >> n;) EXPECT_TRUE(numbers.insert(n).second) << n;
  }
  ASSERT_EQ(numbers.size(), 100u);
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), 100);
}

TEST(NsuServer, BrokenRequestIsDroppedAndServiceGoesOn) {
  test::ScratchFolder folder;
  const int32_t port = TestPort() + 2;
  TqelNsuServer server(port, folder.Path().string() + "/", 0, 2147000000, nullptr);
  server.Manager().SetVersion(1);
  {
    TNamedPipeClientStream pipe(TqelNsuServer::PipeName(port), TNamedPipeStream::TAccess::kDuplex);
    ASSERT_TRUE(pipe.Connect(5000, true));
    char size[4];
    StoreInt32(size, 0x7FFFFFFF);  // a body the service must not allocate
    pipe.WriteBuffer(size, 4);
    pipe.SetTimeout(5000);
    char answer[4];
    EXPECT_THROW(pipe.ReadBuffer(answer, 4), std::exception);
  }
  TCounterGenerator generator(port, "worker-side");
  EXPECT_EQ(generator.NextCounterValue("", "c", 0), 1);
}

TEST(NsuServer, CountersSurviveARestart) {
  test::ScratchFolder folder;
  const int32_t port = TestPort() + 3;
  const std::string path = folder.Path().string() + "/";
  {
    TqelNsuServer server(port, path, 0, 2147000000, nullptr);
    server.Manager().SetVersion(1);
    TCounterGenerator generator(port);
    for (int i = 0; i < 5; ++i) generator.NextCounterValue("", "c", 0);
  }
  TqelNsuServer server(port, path, 0, 2147000000, nullptr);
  EXPECT_EQ(TCounterGenerator(port).NextCounterValue("", "c", 0), 6);
}

TEST(NsuServer, OldCounterFileIsConvertedAndKept) {
  test::ScratchFolder folder;
  std::string v1 = std::string("\x01\x00", 2);
  v1 += std::string("\x01\x00\x00\x00", 4) + "K" + std::string("\x09\x00\x00\x00", 4);
  folder.WriteFile("counters.nsu", v1);
  const int32_t port = TestPort() + 4;
  // Without a data source the conversion fails and the service goes on in version 1.
  TqelNsuServer server(port, folder.Path().string() + "/", 0, 2147000000, nullptr);
  EXPECT_EQ(server.Manager().Version(), 1);
  EXPECT_TRUE(std::ifstream(folder / "counters.nsuold").good());
  EXPECT_FALSE(std::ifstream(folder / "counters.nsu").good());
  EXPECT_EQ(TCounterGenerator(port).NextCounterValue("", "k", 0), 10);
}

TEST(CounterGenerator, NoValueMessage) {
  try {
    RaiseNoCounterValue("ORDERS");
    FAIL();
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(),
              "N\xE3o foi poss\xEDvel obter um n\xFAmero v\xE1lido para o contador \"ORDERS\"");
  }
}

}  // namespace
}  // namespace qel
