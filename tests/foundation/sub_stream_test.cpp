/*
 * Checks a stream that shows a window of another stream, given by a size and a start offset.
 * Window position 0 is the base's position at the start offset, and the tests compare both sides
 * after each kind of call. Reads end at the window's edge, writes past it raise, and seeks are
 * held inside it. The base may be borrowed or owned.
 */
#include "foundation/sub_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qel {
namespace {

// A base stream "0123456789ABCDEFGHIJ" with a window of 10 bytes from offset 5.
class SubStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { base_.WriteBuffer("0123456789ABCDEFGHIJ", 20); }

  // Cuts the text to the number of bytes the stream really gave, so a short read shows up as a
  // short string.
  std::string ReadAll(TStream& s, int64_t count) {
    std::string text(static_cast<std::size_t>(count), '\0');
    text.resize(static_cast<std::size_t>(s.Read(text.data(), count)));
    return text;
  }

  TMemoryStream base_;
};

TEST_F(SubStreamTest, CreatingPositionsTheBaseAtTheStart) {
  TSubStream window(base_, 10, 5);
  EXPECT_EQ(base_.Position(), 5);
  EXPECT_EQ(window.Position(), 0);
  EXPECT_EQ(window.Size(), 10);
}

TEST_F(SubStreamTest, ReadsStopAtTheWindowsEnd) {
  TSubStream window(base_, 10, 5);
  EXPECT_EQ(ReadAll(window, 4), "5678");
  EXPECT_EQ(ReadAll(window, 100), "9ABCDE");
  EXPECT_EQ(ReadAll(window, 1), "");
  // A negative count gives 0 and leaves the null buffer untouched.
  EXPECT_EQ(window.Read(nullptr, -3), 0);
  window.SetPosition(8);
  EXPECT_EQ(ReadAll(window, 5), "DE");
}

TEST_F(SubStreamTest, ReadsFollowTheWindowEvenWhenTheBaseMoved) {
  TSubStream window(base_, 10, 5);
  EXPECT_EQ(ReadAll(window, 2), "56");
  // The window keeps its own position for reading: after two bytes it goes on at base offset 5 + 2
  // = 7, wherever the base was left.
  base_.SetPosition(0);
  EXPECT_EQ(ReadAll(window, 2), "78");
}

TEST_F(SubStreamTest, WritesInsideTheWindowOnly) {
  TSubStream window(base_, 10, 5);
  window.WriteBuffer("abcdefghij", 10);
  EXPECT_EQ(base_.ToString(), "01234abcdefghijFGHIJ");
  try {
    window.Write("!", 1);
    ADD_FAILURE() << "no exception";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), "Can not write after stream boundaries");
  }
  window.SetPosition(8);
  // Three bytes from 8 would end at 11, past the size of 10. The write is refused as a whole, and
  // the position stays at 8 for the one that fits.
  EXPECT_THROW(window.Write("xyz", 3), EStreamError);
  EXPECT_EQ(window.Write("xy", 2), 2);
  EXPECT_EQ(base_.ToString(), "01234abcdefghxyFGHIJ");
}

TEST_F(SubStreamTest, SeeksAreHeldInsideTheWindow) {
  TSubStream window(base_, 10, 5);
  const struct {
    int64_t offset;
    SeekOrigin origin;
    int64_t position;
  } cases[] = {
      {3, SeekOrigin::kBeginning, 3},   {-4, SeekOrigin::kBeginning, 0},
      {25, SeekOrigin::kBeginning, 10}, {-2, SeekOrigin::kEnd, 8},
      {5, SeekOrigin::kEnd, 10},        {-20, SeekOrigin::kEnd, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window.Seek(c.offset, c.origin), c.position) << c.offset;
    EXPECT_EQ(base_.Position(), 5 + c.position) << c.offset;
  }
}

TEST_F(SubStreamTest, SeekingFromTheCurrentPositionStartsAtTheBasesPosition) {
  TSubStream window(base_, 10, 5);
  window.SetPosition(2);
  EXPECT_EQ(window.Seek(3, SeekOrigin::kCurrent), 5);
  base_.SetPosition(12);  // someone else moved the base
  // Unlike reading, a relative seek starts from the base: 12 - 5 = 7 in the window, plus 1 is 8.
  // The next read therefore takes base offset 13, "D".
  EXPECT_EQ(window.Seek(1, SeekOrigin::kCurrent), 8);
  EXPECT_EQ(ReadAll(window, 1), "D");
}

TEST_F(SubStreamTest, AnInvalidOriginIsRefused) {
  TSubStream window(base_, 10, 5);
  try {
    window.Seek(0, static_cast<SeekOrigin>(7));
    ADD_FAILURE() << "no exception";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), "Invalid Origin in TSubStream.Seek");
  }
}

TEST_F(SubStreamTest, AWindowOfSizeZeroHasNoUpperBoundForSeeking) {
  TSubStream window(base_, 0, 5);
  // Size 0 lifts the upper limit for seeks from the start only. The lower limit still holds, and
  // reads give nothing.
  EXPECT_EQ(window.Seek(12, SeekOrigin::kBeginning), 12);
  EXPECT_EQ(window.Seek(3, SeekOrigin::kEnd), 0);  // the end is the start
  EXPECT_EQ(window.Seek(-1, SeekOrigin::kBeginning), 0);
  EXPECT_EQ(ReadAll(window, 3), "");
}

TEST_F(SubStreamTest, SetSizeSizesTheBase) {
  TSubStream window(base_, 10, 5);
  // The size goes to the base unchanged, without adding the start offset: the base ends up with 8
  // bytes, not 13.
  window.SetSize(8);
  EXPECT_EQ(base_.Size(), 8);
  EXPECT_EQ(window.Size(), 10);  // the window keeps its size
}

TEST_F(SubStreamTest, AnOwnedBaseGoesWithTheWindow) {
  auto owned = std::make_unique<TMemoryStream>();
  owned->WriteBuffer("hello world", 11);
  TSubStream window(std::move(owned), 5, 6);
  EXPECT_EQ(ReadAll(window, 10), "world");
  // The sanitizers' leak check confirms the base is freed with the window.
}

}  // namespace
}  // namespace qel
