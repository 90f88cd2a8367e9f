/*
 * Exercises the shared memory block that a process publishes under its id, and the stream that
 * views the same bytes. The block holds a 4-byte length followed by up to 8192 bytes of text, 8196
 * in all. Current gives the running process's block, while Open reaches another process's block by
 * id and fails when there is none. Forked children play the other process, so blocks are made and
 * removed in a set order around fork and waitpid.
 */
#include "foundation/process_info_block.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "foundation/process_info_stream.h"

namespace qel {
namespace {

// Runs body in a forked child; true when it answered true. The child ends at once, so
// it removes the block it may have made itself.
bool ChildSucceeds(const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    const bool ok = body();
    platform::TSharedMemory::Remove(TProcessInfoBlock::ObjectName(::getpid()));
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  // A failed fork, a child ended by a signal and a body that answered false all come out as false.
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Leaves the running process's block empty for the next test.
class ProcessInfoBlockTest : public ::testing::Test {
 protected:
  void TearDown() override { TProcessInfoBlock::Current().WriteText(""); }
};

TEST_F(ProcessInfoBlockTest, IsNamedAfterTheProcess) {
  EXPECT_EQ(TProcessInfoBlock::ObjectName(1234), "CASTELWYNE_GLOBAL_PROCESS_INFO_1234");
  EXPECT_EQ(TProcessInfoBlock::Current().Pid(), ::getpid());
}

TEST_F(ProcessInfoBlockTest, ABlockNobodyWroteHoldsAnEmptyText) {
  // A forked child has a new process id and so gets a block of its own, untouched by what earlier
  // tests wrote in the parent's.
  EXPECT_TRUE(ChildSucceeds([] {
    const TProcessInfoBlock& block = TProcessInfoBlock::Current();
    for (int64_t i = 0; i < TProcessInfoBlock::kSize; ++i) {
      if (block.Memory()[i] != 0) return false;
    }
    return block.Pid() == ::getpid() && block.ReadText().empty();
  }));
}

TEST_F(ProcessInfoBlockTest, TextLayout) {
  TProcessInfoBlock& block = TProcessInfoBlock::Current();
  block.WriteText("ctx");
  // The length comes first, lowest byte first, and no terminating zero is counted in it.
  const uint8_t expected[] = {3, 0, 0, 0, 'c', 't', 'x'};
  EXPECT_EQ(std::memcmp(block.Memory(), expected, sizeof expected), 0);
  EXPECT_EQ(block.ReadText(), "ctx");

  struct Case {
    uint8_t length[4];
    const char* text;
  };
  // The lengths are written over the block that still holds "ctx", so a length of 2 yields "ct". A
  // negative length, or 0x2001 = 8193, which is one more than the text area holds, reads as an
  // empty text.
  const Case cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF}, ""},  // negative
      {{0x01, 0x20, 0x00, 0x00}, ""},  // 8193
      {{0x00, 0x00, 0x00, 0x00}, ""},
      {{0x02, 0x00, 0x00, 0x00}, "ct"},
  };
  for (const Case& c : cases) {
    std::memcpy(block.Memory(), c.length, 4);
    EXPECT_EQ(block.ReadText(), c.text);
  }
  const std::string longest(8192, 'x');
  block.WriteText(longest);
  EXPECT_EQ(block.ReadText(), longest);
  try {
    block.WriteText(std::string(8193, 'x'));
    ADD_FAILURE() << "no error";
  } catch (const EProcessInfoError& e) {
    EXPECT_EQ(e.Message(), "Process information text of 8193 bytes exceeds 8192");
  }
  // The refused write must leave the earlier text whole, so the length has to be checked before
  // anything is copied.
  EXPECT_EQ(block.ReadText(), longest);
}

TEST_F(ProcessInfoBlockTest, AnotherProcessFillsItByProcessId) {
  // The block must exist before the fork, since the child opens it by the parent's id and Open
  // makes none.
  TProcessInfoBlock& mine = TProcessInfoBlock::Current();
  const int parent = ::getpid();
  EXPECT_TRUE(ChildSucceeds([parent] {
    TProcessInfoBlock::Open(parent)->WriteText("filled by another process");
    return true;
  }));
  EXPECT_EQ(mine.ReadText(), "filled by another process");
}

TEST_F(ProcessInfoBlockTest, OpeningAProcessWithoutABlockFails) {
  const pid_t child = ::fork();
  // This child ends without asking for its block, so its id has none to open.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  try {
    TProcessInfoBlock::Open(child);
    ADD_FAILURE() << "no error";
  } catch (const EProcessInfoError& e) {
    EXPECT_EQ(e.Message(), "No process information block for process " + std::to_string(child) +
                               ": No such file or directory");
  }
}

TEST_F(ProcessInfoBlockTest, BlocksOfEndedProcessesAreRemoved) {
  TProcessInfoBlock::Current();  // made (and swept) before the child leaves its block
  const pid_t child = ::fork();
  if (child == 0) {
    TProcessInfoBlock::Current().WriteText("left behind");
    ::_exit(0);  // no finalization: the block stays
  }
  // Ended but not yet reaped: its id still counts as alive, so no sweep removes it yet.
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child reapable, so the later waitpid can still
  // collect it.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  const std::string stale = TProcessInfoBlock::ObjectName(child);
  const std::string mine = TProcessInfoBlock::ObjectName(::getpid());
  // Whole names are compared, so an entry for process 123 cannot pass for one of process 12.
  const auto listed = [](const std::string& name) {
    const auto names = platform::TSharedMemory::ExistingNames(name);
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  ASSERT_TRUE(listed(stale));
  EXPECT_EQ(TProcessInfoBlock::Open(child)->ReadText(), "left behind");
  ::waitpid(child, nullptr, 0);
  // Once the child is reaped its id answers to no process, and the sweep may take its block. It is
  // called directly because Current already made this process's block.
  TProcessInfoBlock::RemoveStaleBlocks();
  EXPECT_FALSE(listed(stale));
  EXPECT_TRUE(listed(mine)) << "a live process keeps its block";
}

TEST_F(ProcessInfoBlockTest, StreamReadsAndWritesTheBlock) {
  TProcessInfoStream stream;
  EXPECT_EQ(stream.Size(), 8196);
  EXPECT_EQ(stream.Position(), 0);
  // A length of 5 followed by the text: the same layout WriteText produces, so the block can read
  // back what the stream wrote.
  const uint8_t record[] = {5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
  stream.WriteBuffer(record, sizeof record);
  EXPECT_EQ(TProcessInfoBlock::Current().ReadText(), "hello");

  TProcessInfoBlock::Current().WriteText("again");
  // A new stream starts at position 0, whereas the first one stands behind the 9 bytes it wrote.
  TProcessInfoStream reader;
  uint8_t back[9];
  reader.ReadBuffer(back, sizeof back);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back + 4), 5), "again");
}

TEST_F(ProcessInfoBlockTest, StreamNeverGrowsPastTheBlock) {
  TProcessInfoStream stream;
  // Position 8192 leaves 4 bytes of the 8196, so Write stores 4 of the 10 and reports that count.
  // WriteBuffer turns such a shortfall into an exception.
  stream.Seek(-4, SeekOrigin::kEnd);
  EXPECT_EQ(stream.Write("0123456789", 10), 4);
  EXPECT_EQ(stream.Size(), 8196);
  EXPECT_THROW(stream.WriteBuffer("x", 1), EWriteError);
  // A position past the end is accepted; it is the write there that stores nothing.
  stream.SetPosition(9000);
  EXPECT_EQ(stream.Write("x", 1), 0);
  try {
    stream.SetSize(8197);
    ADD_FAILURE() << "no error";
  } catch (const EStreamError& e) {
    EXPECT_EQ(e.Message(), "Out of memory while expanding memory stream");
  }
  // Shrinking pulls the position back from 9000 to the new end. From position 6 a read of 8 then
  // gets the 4 bytes up to size 10, and writing 2 bytes at the end grows the size to 12, which the
  // block still has room for.
  stream.SetSize(10);
  EXPECT_EQ(stream.Position(), 10);
  stream.SetPosition(6);
  char tail[8];
  EXPECT_EQ(stream.Read(tail, 8), 4);
  stream.SetPosition(10);
  stream.WriteBuffer("ab", 2);
  EXPECT_EQ(stream.Size(), 12);
}

}  // namespace
}  // namespace qel
