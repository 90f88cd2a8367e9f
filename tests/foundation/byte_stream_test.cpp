/*
 * Exercises the memory and file streams through the same read, write and seek calls, and the text
 * form of a GUID. The file test writes with one stream, lets its scope end, and then reads the
 * file back through a second stream.
 */
#include "foundation/byte_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/com.h"

namespace qel {
namespace {

TEST(MemoryStream, WritesReadsAndSeeks) {
  TMemoryStream s;
  s.WriteBuffer("hello", 5);
  EXPECT_EQ(s.Size(), 5);
  s.Seek(-2, SeekOrigin::kEnd);
  char two[2];
  s.ReadBuffer(two, 2);
  EXPECT_EQ(std::string(two, 2), "lo");
  // At the end Read answers 0 bytes, while ReadBuffer raises because it must fill the whole
  // request.
  EXPECT_EQ(s.Read(two, 2), 0);
  EXPECT_THROW(s.ReadBuffer(two, 1), EReadError);
  // Position 10 lies past the 5 bytes held, so one byte written there makes the size 10 + 1 = 11.
  s.SetPosition(10);
  s.WriteBuffer("!", 1);
  EXPECT_EQ(s.Size(), 11);
}

TEST(FileStream, RoundTripsAndReportsOpenFailures) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("qel_fs_" + std::to_string(::getpid()));
  {
    TFileStream out(path.string(), TFileStream::Mode::kCreate);
    out.WriteBuffer("abcdef", 6);
  }
  TFileStream in(path.string(), TFileStream::Mode::kOpenRead);
  EXPECT_EQ(in.Size(), 6);
  TMemoryStream copy;
  copy.CopyFrom(in, 0);
  EXPECT_EQ(copy.ToString(), "abcdef");
  std::filesystem::remove(path);
  EXPECT_THROW(TFileStream(path.string(), TFileStream::Mode::kOpenRead), EFOpenError);
}

TEST(Guid, ParsesAndPrints) {
  const char* text = "{64564541-5309-11D2-A6AD-00C0DF46C8B4}";
  const TGUID g = TGUID::Parse(text);
  EXPECT_EQ(g.d1, 0x64564541u);
  EXPECT_EQ(g.d4[7], 0xB4);
  EXPECT_EQ(g.ToString(), text);
  EXPECT_THROW(TGUID::Parse("{nonsense}"), Exception);
}

}  // namespace
}  // namespace qel
