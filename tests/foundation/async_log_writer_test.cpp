#include "foundation/async_log_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qel {
namespace {

struct Batch {
  std::string name;
  int32_t kind;
  std::vector<std::string> texts;
};

// Records every batch; a batch whose first text is "GATE" holds the writer until Open().
class BatchRecorder {
 public:
  AsyncLogWriter::BatchWriter Writer() {
    return [this](const std::string& name, int32_t kind, std::span<const LogEntry> entries) {
      Batch batch{name, kind, {}};
      for (const LogEntry& entry : entries) batch.texts.push_back(entry.text);
      std::unique_lock<std::mutex> guard(lock_);
      batches_.push_back(batch);
      holding_ = batch.texts.front() == "GATE";
      changed_.notify_all();
      changed_.wait_for(guard, std::chrono::seconds(20), [&] { return !holding_; });
      if (batch.texts.front() == "THROW") throw std::runtime_error("disk full");
    };
  }
  bool WaitHolding() {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return holding_; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    holding_ = false;
    changed_.notify_all();
  }
  std::vector<Batch> Batches() {
    std::lock_guard<std::mutex> guard(lock_);
    return batches_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Batch> batches_;
  bool holding_ = false;
};

LogEntry Line(const std::string& name, const std::string& text, int32_t kind = 0) {
  LogEntry entry;
  entry.log_name = name;
  entry.text = text;
  entry.kind = kind;
  return entry;
}

TEST(AsyncLogWriter, BatchesHoldAtMost999LinesOfOneLogInQueueOrder) {
  BatchRecorder recorder;
  AsyncLogWriter writer(recorder.Writer());
  writer.Start();
  ASSERT_TRUE(writer.Enqueue(Line("", "GATE")));
  ASSERT_TRUE(recorder.WaitHolding());
  for (int i = 0; i < 2500; ++i) ASSERT_TRUE(writer.Enqueue(Line("A", std::to_string(i), 1)));
  for (const char* text : {"b0", "b1", "b2"}) ASSERT_TRUE(writer.Enqueue(Line("B", text, 2)));
  ASSERT_TRUE(writer.Enqueue(Line("A", "last", 7)));
  recorder.Open();
  ASSERT_TRUE(writer.Flush(20000));

  const auto batches = recorder.Batches();
  ASSERT_EQ(batches.size(), 6u);
  const struct {
    const char* name;
    int32_t kind;
    std::size_t size;
  } expected[] = {{"", 0, 1}, {"A", 1, 999}, {"A", 1, 999}, {"A", 1, 502}, {"B", 2, 3}, {"A", 7, 1}};
  int next = 0;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    EXPECT_EQ(batches[i].name, expected[i].name) << i;
    EXPECT_EQ(batches[i].kind, expected[i].kind) << i;
    EXPECT_EQ(batches[i].texts.size(), expected[i].size) << i;
    if (batches[i].name == "A" && i < 4) {
      for (const std::string& text : batches[i].texts) EXPECT_EQ(text, std::to_string(next++));
    }
  }
  EXPECT_EQ(batches[4].texts, (std::vector<std::string>{"b0", "b1", "b2"}));
  EXPECT_EQ(batches[5].texts.front(), "last");
}

TEST(AsyncLogWriter, CallersWaitWhileTheQueueIsFull) {
  BatchRecorder recorder;
  AsyncLogWriter writer(recorder.Writer(), 3);
  writer.Start();
  ASSERT_TRUE(writer.Enqueue(Line("", "GATE")));
  ASSERT_TRUE(recorder.WaitHolding());
  ASSERT_TRUE(writer.Enqueue(Line("", "1")));
  ASSERT_TRUE(writer.Enqueue(Line("", "2")));
  std::atomic<bool> queued{false};
  std::thread caller([&] { queued = writer.Enqueue(Line("", "3")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(queued.load());
  recorder.Open();
  caller.join();
  EXPECT_TRUE(queued.load());
  ASSERT_TRUE(writer.Flush(20000));
  std::vector<std::string> texts;
  for (const Batch& batch : recorder.Batches())
    texts.insert(texts.end(), batch.texts.begin(), batch.texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"GATE", "1", "2", "3"}));
}

std::vector<std::string> AllTexts(BatchRecorder& recorder) {
  std::vector<std::string> texts;
  for (const Batch& batch : recorder.Batches())
    texts.insert(texts.end(), batch.texts.begin(), batch.texts.end());
  return texts;
}

TEST(AsyncLogWriter, StoppingWritesEveryQueuedLineInOrderAndRefusesLaterOnes) {
  BatchRecorder recorder;
  AsyncLogWriter writer(recorder.Writer());
  EXPECT_FALSE(writer.Enqueue(Line("", "before start")));
  writer.Start();
  ASSERT_TRUE(writer.Enqueue(Line("", "GATE")));
  ASSERT_TRUE(recorder.WaitHolding());
  std::vector<std::string> expected{"GATE"};
  for (int i = 0; i < 10; ++i) {
    const std::string name = i % 3 == 0 ? "A" : "B";
    ASSERT_TRUE(writer.Enqueue(Line(name, "queued " + std::to_string(i))));
    expected.push_back("queued " + std::to_string(i));
  }
  std::thread stopper([&] { writer.Stop(); });
  while (writer.Enqueue(Line("", "late"))) {  // refused once stopping
    expected.push_back("late");
    std::this_thread::yield();
  }
  recorder.Open();
  stopper.join();
  EXPECT_FALSE(writer.Running());
  EXPECT_EQ(AllTexts(recorder), expected);
  LogEntry refused = Line("", "after stop");
  EXPECT_FALSE(writer.Enqueue(std::move(refused)));
  EXPECT_EQ(refused.text, "after stop");

  writer.Start();
  ASSERT_TRUE(writer.Enqueue(Line("", "again")));
  ASSERT_TRUE(writer.Flush(20000));
  EXPECT_EQ(recorder.Batches().back().texts.front(), "again");
}

TEST(AsyncLogWriter, ASleepingWriterWakesForEachNewLine) {
  BatchRecorder recorder;
  AsyncLogWriter writer(recorder.Writer());
  writer.Start();
  // Each line finds the writer asleep with the queue empty. A writer that looked at its
  // queue only every tenth of a second would need ten seconds for these.
  constexpr int kLines = 100;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) {
    ASSERT_TRUE(writer.Enqueue(Line("", std::to_string(i))));
    ASSERT_TRUE(writer.Flush(20000)) << i;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(recorder.Batches().size(), static_cast<std::size_t>(kLines));
  writer.Stop();
  EXPECT_EQ(AllTexts(recorder).back(), std::to_string(kLines - 1));
}

// Waits until the recorder holds the line (false after ten seconds).
bool WrittenInTime(BatchRecorder& recorder, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const Batch& batch : recorder.Batches())
      for (const std::string& written : batch.texts)
        if (written == text) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(AsyncLogWriter, LinesOfASteadyTrickleGatherLongerThanALoneLine) {
  BatchRecorder recorder;
  AsyncLogWriter writer(recorder.Writer());
  writer.Start();
  // A line right after a batch, and another some milliseconds later: the second joins
  // the first's batch. A sleep that overslept on a loaded machine may part them, so the
  // pair is tried a few times.
  bool joined = false;
  for (int trial = 0; trial < 3 && !joined; ++trial) {
    const std::string n = std::to_string(trial);
    ASSERT_TRUE(writer.Enqueue(Line("", "before " + n)));
    ASSERT_TRUE(WrittenInTime(recorder, "before " + n));
    ASSERT_TRUE(writer.Enqueue(Line("", "first " + n)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(writer.Enqueue(Line("", "second " + n)));
    ASSERT_TRUE(WrittenInTime(recorder, "second " + n));
    for (const Batch& batch : recorder.Batches())
      joined = joined || batch.texts == std::vector<std::string>{"first " + n, "second " + n};
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // quiet again
  }
  EXPECT_TRUE(joined);
  writer.Stop();
}

// A steady trickle of lines of one log, or of two logs taking turns: each batch of the
// trickle is written within a gather time of the one before, lines of both logs alike and
// in their order, and once the trickle stops a lone line wakes the writer again.
TEST(AsyncLogWriter, ASteadyTrickleIsWrittenInBatchesThatKeepUpAndEndsWithIt) {
  struct Case {
    const char* name;
    int logs;  // lines go to this many logs in turn
  };
  const Case cases[] = {{"one log", 1}, {"two logs in turn", 2}};
  constexpr int kLines = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchRecorder recorder;
    AsyncLogWriter writer(recorder.Writer());
    writer.Start();
    std::vector<std::string> expected;
    for (int i = 0; i < kLines; ++i) {
      expected.push_back(std::to_string(i));
      ASSERT_TRUE(writer.Enqueue(Line(c.logs == 1 || i % 2 == 0 ? "A" : "B", expected.back())));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A writer that took one log's lines a gather time apart would fall ever further
    // behind two logs in turn: seconds behind after these lines.
    ASSERT_TRUE(WrittenInTime(recorder, expected.back()));
    EXPECT_EQ(AllTexts(recorder), expected);
    if (c.logs == 1) {
      EXPECT_LT(recorder.Batches().size(), static_cast<std::size_t>(kLines) / 4);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the trickle ends
    const std::size_t batches = recorder.Batches().size();
    ASSERT_TRUE(writer.Enqueue(Line("A", "lone")));
    ASSERT_TRUE(WrittenInTime(recorder, "lone"));
    EXPECT_EQ(recorder.Batches().size(), batches + 1);
    writer.Stop();
  }
}

TEST(AsyncLogWriter, AFailedBatchIsLostAndTheWriterGoesOn) {
  BatchRecorder recorder;
  AsyncLogWriter writer(recorder.Writer());
  writer.Start();
  ASSERT_TRUE(writer.Enqueue(Line("X", "THROW")));
  ASSERT_TRUE(writer.Flush(20000));
  ASSERT_TRUE(writer.Enqueue(Line("Y", "next")));
  ASSERT_TRUE(writer.Flush(20000));
  const auto batches = recorder.Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].texts.front(), "next");
}

}  // namespace
}  // namespace qel
