// Numbered pipe connections between a master and a worker: the numbers, and the package
// protocol running over them as over TCP.
#include "wire/numbered_pipe_connection.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <thread>

#include "foundation/os_error.h"

#include "wire/package.h"

namespace qel {
namespace {

TEST(NumberedPipeConnection, PipeNumbersWrapAfterTenThousand) {
  int32_t number = NextPipeNumber();
  while (number <= 10000) number = NextPipeNumber();
  EXPECT_EQ(number, 10001);
  EXPECT_EQ(NextPipeNumber(), 1);
  EXPECT_EQ(NumberedPipeName("IPC_12345", 7), "IPC_12345_7");
}

TEST(NumberedPipeConnection, WorkerProcessReachesItsMasterAndSpeaksPackages) {
  const std::string base = "TEST_IPC_" + std::to_string(getpid());
  TIPCSServerConnection master(base);
  const int32_t number = master.OpenNewPipe();
  const pid_t pid = fork();
  if (pid == 0) {
    TIPCSClientConnection worker(base);
    if (!worker.Connect(number)) _exit(1);
    TqelPackage package(worker);
    package.SendSignature();
    package.WriteBlock("request from worker");
    package.SendEndOfPackage(5000);
    _exit(0);
  }
  ASSERT_TRUE(master.WaitForClient(30000));
  TqelPackage package(master);
  ASSERT_EQ(package.RecvSignature(5000), kSigPackage);
  EXPECT_EQ(package.ReadBlock(), "request from worker");
  package.ExpectMarker(1004);
  package.SendAck();
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(master.BytesWritten(), 0);
}

// A master waiting for the worker it started takes that process alone on the pipe: a
// client of another process that reached the pipe first is disconnected, and the worker
// that comes after it is taken.
TEST(NumberedPipeConnection, MasterTakesOnlyTheProcessItStarted) {
  const std::string base = "TEST_IPC_OWN_" + std::to_string(getpid());
  TIPCSServerConnection master(base);
  const int32_t number = master.OpenNewPipe();
  // This process reaches the pipe first.
  TIPCSClientConnection stranger(base);
  ASSERT_TRUE(stranger.Connect(number));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    char go = 0;
    if (read(ready[0], &go, 1) != 1) _exit(2);
    TIPCSClientConnection worker(base);
    if (!worker.Connect(number)) _exit(1);
    TqelPackage package(worker);
    package.SendSignature();
    package.WriteBlock("from the worker");
    package.SendEndOfPackage(5000);
    _exit(0);
  }
  close(ready[0]);
  // The stranger is refused while the worker has not yet come.
  EXPECT_FALSE(master.WaitForClient(200, pid));
  EXPECT_EQ(master.RefusedClient(), getpid());
  char byte = 0;
  EXPECT_THROW(stranger.Read(&byte, 1), EOSError);
  ASSERT_EQ(write(ready[1], "g", 1), 1);
  close(ready[1]);
  ASSERT_TRUE(master.WaitForClient(30000, pid));
  TqelPackage package(master);
  ASSERT_EQ(package.RecvSignature(5000), kSigPackage);
  EXPECT_EQ(package.ReadBlock(), "from the worker");
  package.ExpectMarker(1004);
  package.SendAck();
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The count of bytes written, the position a pipe answers, goes past 2 GiB.
TEST(NumberedPipeConnection, BytesWrittenCountPastTwoGibibytes) {
  const std::string base = "TEST_IPC_BIG_" + std::to_string(getpid());
  TIPCSServerConnection master(base);
  master.SetTimeout(30000);
  const int32_t number = master.OpenNewPipe();
  constexpr int64_t kChunk = 8 << 20;
  constexpr int64_t kTotal = (int64_t{1} << 31) + kChunk;
  int64_t received = 0;
  std::thread reader([&] {
    TIPCSClientConnection worker(base);
    worker.SetTimeout(30000);
    if (!worker.Connect(number)) return;
    std::string buffer(static_cast<size_t>(kChunk), '\0');
    while (received < kTotal) {
      const int64_t got = worker.Read(buffer.data(), kChunk);
      if (got <= 0) break;
      received += got;
    }
  });
  ASSERT_TRUE(master.WaitForClient(30000));
  const std::string chunk(static_cast<size_t>(kChunk), 'x');
  for (int64_t sent = 0; sent < kTotal; sent += kChunk) master.WriteBuffer(chunk.data(), kChunk);
  reader.join();
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(master.BytesWritten(), kTotal);
  EXPECT_EQ(master.Seek(0, SeekOrigin::kCurrent), kTotal);
}

// Reads of any size, small ones served from what one receive brought and large ones
// straight from the pipe, give back every byte in order; a read with nothing sent answers 0
// at its time-out, and once the peer is gone the bytes it sent are still read before the
// closed pipe raises.
TEST(NumberedPipeConnection, ReadsOfAnySizeGiveBackTheBytesInOrder) {
  const std::string base = "TEST_IPC_READS_" + std::to_string(getpid());
  TIPCSServerConnection master(base);
  master.SetTimeout(10000);
  const int32_t number = master.OpenNewPipe();
  TIPCSClientConnection worker(base);
  std::thread connect([&] { EXPECT_TRUE(worker.Connect(number)); });
  ASSERT_TRUE(master.WaitForClient(10000));
  connect.join();

  std::string sent;
  for (int i = 0; i < 60000; ++i) sent.push_back(static_cast<char>('a' + i % 23));
  master.WriteBuffer(sent.data(), static_cast<int32_t>(sent.size()));
  master.Disconnect();

  worker.SetTimeout(5000);
  const int64_t sizes[] = {1, 3, 4, 8, 140, 29, 1, 40000, 2, 16384, 16383, 6, 70000};
  std::string received;
  for (size_t i = 0; received.size() < sent.size(); ++i) {
    std::string piece(static_cast<size_t>(sizes[i % std::size(sizes)]), '\0');
    const int64_t got = worker.Read(piece.data(), static_cast<int64_t>(piece.size()));
    ASSERT_GT(got, 0) << "after " << received.size() << " bytes";
    received.append(piece.data(), static_cast<size_t>(got));
  }
  EXPECT_EQ(received, sent);
  char byte = 0;
  EXPECT_THROW(worker.Read(&byte, 1), EOSError);
}

TEST(NumberedPipeConnection, AReadWithNothingSentAnswersZeroAtItsTimeOut) {
  const std::string base = "TEST_IPC_QUIET_" + std::to_string(getpid());
  TIPCSServerConnection master(base);
  const int32_t number = master.OpenNewPipe();
  TIPCSClientConnection worker(base);
  std::thread connect([&] { EXPECT_TRUE(worker.Connect(number)); });
  ASSERT_TRUE(master.WaitForClient(10000));
  connect.join();
  worker.SetTimeout(50);
  char bytes[4] = {};
  EXPECT_EQ(worker.Read(bytes, 4), 0);
  master.WriteBuffer("QEL1", 4);
  worker.SetTimeout(5000);
  EXPECT_EQ(worker.Read(bytes, 2), 2);
  EXPECT_EQ(worker.Read(bytes + 2, 2), 2);
  EXPECT_EQ(std::string(bytes, 4), "QEL1");
}

TEST(NumberedPipeConnection, TwoMastersWithOtherBaseNamesNeverMeet) {
  TIPCSServerConnection a("TEST_IPC_A_" + std::to_string(getpid()));
  TIPCSServerConnection b("TEST_IPC_B_" + std::to_string(getpid()));
  const int32_t number_a = a.OpenNewPipe();
  b.OpenNewPipe();
  TIPCSClientConnection worker("TEST_IPC_A_" + std::to_string(getpid()));
  std::thread connect([&] { EXPECT_TRUE(worker.Connect(number_a)); });
  EXPECT_TRUE(a.WaitForClient(5000));
  connect.join();
  EXPECT_FALSE(b.WaitForClient(100));
}

TEST(NumberedPipeConnection, OnlyPositionQueriesSeek) {
  TIPCSServerConnection master("TEST_IPC_SEEK_" + std::to_string(getpid()));
  master.OpenNewPipe();
  EXPECT_EQ(master.Seek(0, SeekOrigin::kBeginning), 0);
  EXPECT_EQ(master.Seek(0, SeekOrigin::kCurrent), 0);
  EXPECT_THROW(master.Seek(4, SeekOrigin::kBeginning), ENamedPipeError);
  EXPECT_THROW(master.Seek(0, SeekOrigin::kEnd), ENamedPipeError);
  EXPECT_EQ(master.SetTimeout(15000), 0);
  EXPECT_EQ(master.SetTimeout(0), 15000);
}

}  // namespace
}  // namespace qel
