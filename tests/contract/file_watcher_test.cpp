/*
 * Runs the shared file watcher against real files in a temporary folder. The tests cover its
 * shared lifetime, the callbacks for files that are rewritten, renamed over, created or deleted,
 * and the change to polling and back when watches cannot be made. Callbacks arrive asynchronously,
 * so they only raise atomic counters, and the tests wait for a counter with Eventually. Where a
 * count may already be above zero, it is noted before the next change and must rise past that
 * value.
 */
#include "contract/file_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "library_fixture.h"
#include "stream/temp_folder_fixture.h"

namespace qel {
namespace {

using testing::Eventually;

// The temporary stream is closed at the end of the statement, so the whole text is in the file
// when this returns.
void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class FileWatcherTest : public testing::TempFolderTest {};

TEST_F(FileWatcherTest, OneWatcherWhileAnyoneHoldsIt) {
  std::shared_ptr<TFileWatcher> first = TFileWatcher::Acquire();
  std::shared_ptr<TFileWatcher> second = TFileWatcher::Acquire();
  EXPECT_EQ(first, second);
  // Observes the watcher without keeping it alive, so it expires only if both owners were the last
  // ones.
  std::weak_ptr<TFileWatcher> gone = first;
  first.reset();
  second.reset();
  EXPECT_TRUE(gone.expired());  // the thread was stopped and joined
}

TEST_F(FileWatcherTest, CallsBackForChangedFilesOfItsFolders) {
  std::filesystem::create_directory(base_ / "other");
  const auto a = base_ / "a.qel";
  const auto b = base_ / "other" / "b.qel";
  // Both files exist before they are added, so the later calls report changes and not the files'
  // first appearance.
  WriteText(a, "one");
  WriteText(b, "one");
  std::shared_ptr<TFileWatcher> watcher = TFileWatcher::Acquire();
  std::atomic<int> calls_a{0}, calls_b{0};
  const int32_t id_a = watcher->Add(a.string(), [&] { ++calls_a; });
  watcher->Add(b.string(), [&] { ++calls_b; });
  EXPECT_EQ(watcher->Count(), 2u);

  // The watches are set up by the thread; write until the first change is seen.
  ASSERT_TRUE(Eventually([&] {
    WriteText(b, "two, longer");
    return calls_b > 0;
  }));
  EXPECT_EQ(calls_a, 0);  // a.qel did not change

  WriteText(a, "a rewrite");
  EXPECT_TRUE(Eventually([&] { return calls_a > 0; }));

  // Replaced by a rename: a new file under the old name.
  WriteText(base_ / "a.tmp", "renamed in");
  const int before = calls_a;
  std::filesystem::rename(base_ / "a.tmp", a);
  EXPECT_TRUE(Eventually([&] { return calls_a > before; }));

  watcher->Remove(id_a);
  const int removed_at = calls_a;
  WriteText(a, "after removal, no call");
  // A call that must not come cannot be waited for. The later change to b.qel serves as the
  // signal: once it is reported, the watcher has been at work since a.qel was rewritten, and
  // calls_a must not have moved.
  const int b_before = calls_b;
  WriteText(b, "three, longer still");
  ASSERT_TRUE(Eventually([&] { return calls_b > b_before; }));
  EXPECT_EQ(calls_a, removed_at);
}

TEST_F(FileWatcherTest, SeesAFileThatAppearsAndOneThatGoes) {
  // The file does not exist when it is added; a missing file is accepted and its creation counts
  // as a change.
  const auto path = base_ / "late.qel";
  std::shared_ptr<TFileWatcher> watcher = TFileWatcher::Acquire();
  std::atomic<int> calls{0};
  watcher->Add(path.string(), [&] { ++calls; });
  ASSERT_TRUE(Eventually([&] {
    WriteText(path, "here");
    return calls > 0;
  }));
  const int before = calls;
  std::filesystem::remove(path);
  EXPECT_TRUE(Eventually([&] { return calls > before; }));
}

// Without a queue or a watch the watcher polls the stamps, and watches again once a later
// attempt (here: the next item added) succeeds.
TEST_F(FileWatcherTest, PollsWhileNoWatchCanBeMadeAndWatchesAgainLater) {
  // Clears the fault in its destructor, so an ASSERT that leaves the test early does not pass the
  // fault on to later tests.
  struct Fault {
    explicit Fault(const std::string& fault) { SetFileWatchFault(fault); }
    ~Fault() { SetFileWatchFault(""); }
  };
  for (const char* fault : {"queue", "watch"}) {
    SCOPED_TRACE(fault);
    // Built in place on purpose: a temporary Fault copied into the optional would clear the fault
    // when it was destroyed.
    std::optional<Fault> injected(std::in_place, fault);
    const auto path = base_ / (std::string(fault) + ".qel");
    WriteText(path, "one");
    std::atomic<int> calls{0}, other_calls{0};  // outlive the watcher's callbacks
    std::shared_ptr<TFileWatcher> watcher = TFileWatcher::Acquire();
    watcher->Add(path.string(), [&] { ++calls; });
    // Waits for polling before the file is changed, so the call that follows shows that polling
    // finds changes.
    ASSERT_TRUE(Eventually([&] { return watcher->Polling(); }));
    WriteText(path, "two, longer");
    ASSERT_TRUE(Eventually([&] { return calls > 0; }));

    // Ends the fault before the next Add, since that is the attempt that should succeed. The added
    // file is never created; adding it only prompts the watcher to try again.
    injected.reset();
    const auto other = base_ / (std::string(fault) + ".other.qel");
    watcher->Add(other.string(), [&] { ++other_calls; });
    ASSERT_TRUE(Eventually([&] { return !watcher->Polling(); }));
    const int before = calls;
    WriteText(path, "three, longer still");
    EXPECT_TRUE(Eventually([&] { return calls > before; }));
  }
}

}  // namespace
}  // namespace qel
