/*
 * Tests a versioner that keeps one int32 counter per name, in memory and in a file, and tells
 * whether versions read earlier still hold. Opening loads the file or creates an empty one,
 * incrementing changes counters and file together, and the check calls compare a name or an
 * encoded list with the counters. Many tests compare the whole file byte for byte: an entry count,
 * then for each entry the name's length, the name and its version, all numbers little-endian. The
 * last group keeps the counters in a shared memory table, where several processes see one state
 * and names without a slot share an overflow counter.
 */
#include "wire/resource_versioner.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/shared_memory.h"
#include "platform/temp_folder.h"
#include "wire/package_fixture.h"

namespace qel {
namespace {

using test::Hex;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

// A test name from a case's label.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  // Parameter names may hold only letters, digits and underscores, so "count cut short" becomes
  // "count_cut_short". Labels must still differ after this replacement, or GoogleTest rejects the
  // suite.
  std::string name;
  for (const char* c = info.param.label; *c; ++c) {
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  }
  return name;
}

// Gives each test its own folder and a versioner that is still closed. Members are destroyed in
// reverse order, so versioner_ goes before the folder that holds its file; keep them declared in
// this order.
class VersionerTest : public ::testing::Test {
 protected:
  std::string path() const { return folder_ / "resource.idx"; }
  std::string Bytes() const { return ReadFile(path()); }
  void Store(const std::string& bytes) { WriteFile(path(), bytes); }

  TempFolder folder_;
  TqelRVersioner versioner_;
};

TEST_F(VersionerTest, OpeningAMissingFileCreatesItWithAZeroCount) {
  versioner_.Open(path());
  EXPECT_TRUE(versioner_.IsOpen());
  // The zero count is written by Open itself, before any increment. An unknown name answers
  // version 0.
  EXPECT_EQ(Bytes(), Hex("00000000"));
  EXPECT_EQ(versioner_.GetVersion("a"), 0);
}

TEST_F(VersionerTest, OpeningAMissingFolderRaises) {
  // Open creates a missing file but not the folders above it, and a failed Open leaves the
  // versioner closed.
  const std::string missing = folder_ / "no/such/resource.idx";
  try {
    versioner_.Open(missing);
    FAIL() << "no error";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file \"" + missing + "\". No such file or directory");
  }
  EXPECT_FALSE(versioner_.IsOpen());
}

// Each case starts from an empty file, runs its lists in order and expects the whole file.
struct IncrementCase {
  const char* label;
  std::vector<std::vector<std::string>> lists;
  std::string bytes;
};

void PrintTo(const IncrementCase& c, std::ostream* os) { *os << c.label; }

class IncrementLayoutTest : public VersionerTest,
                            public ::testing::WithParamInterface<IncrementCase> {};

TEST_P(IncrementLayoutTest, WritesTheFileLayout) {
  versioner_.Open(path());
  // All lists run on one open versioner and the file is read without closing it, so each increment
  // has to reach the file before the call returns.
  for (const auto& list : GetParam().lists) versioner_.IncrementList(list);
  EXPECT_EQ(Bytes(), GetParam().bytes);
}

// An entry takes 8 bytes plus its name. In the third case "ab" starts at 1; the list {"c", "ab"}
// then appends "c" at the end with version 1 and raises "ab" to 2 where it stands, so entries keep
// the order in which they were first written.
INSTANTIATE_TEST_SUITE_P(
    Versioner, IncrementLayoutTest,
    ::testing::Values(IncrementCase{"two new names append two entries at version 1",
                                    {{"a", "b"}},
                                    Hex("02000000 01000000 61 01000000 01000000 62 01000000")},
                      IncrementCase{"a known name is rewritten in place",
                                    {{"a", "b"}, {"a"}, {"a"}},
                                    Hex("02000000 01000000 61 03000000 01000000 62 01000000")},
                      IncrementCase{"known and new names in one list",
                                    {{"ab"}, {"c", "ab"}},
                                    Hex("02000000 02000000 6162 02000000 01000000 63 01000000")},
                      IncrementCase{"a name twice in one list counts twice",
                                    {{"c", "c"}},
                                    Hex("01000000 01000000 63 02000000")},
                      IncrementCase{"an empty name is an entry of its own",
                                    {{""}},
                                    Hex("01000000 00000000 01000000")},
                      IncrementCase{"names compare with case",
                                    {{"a", "A"}},
                                    Hex("02000000 01000000 61 01000000 01000000 41 01000000")},
                      IncrementCase{"an empty list changes nothing", {{}}, Hex("00000000")}),
    CaseName<IncrementCase>);

TEST_F(VersionerTest, ReadsVersionsFromAHandWrittenFile) {
  // Versions are signed: FEFFFFFF is -2. The empty name holds 2A, which is 42, and "A" is unknown
  // because case counts.
  Store(Hex("03000000 01000000 61 07000000 03000000 616263 FEFFFFFF 00000000 2A000000"));
  versioner_.Open(path());
  EXPECT_EQ(versioner_.GetVersion("a"), 7);
  EXPECT_EQ(versioner_.GetVersion("abc"), -2);
  EXPECT_EQ(versioner_.GetVersion(""), 42);
  EXPECT_EQ(versioner_.GetVersion("A"), 0);

  // The step from -2 to -1 rewrites the four version bytes in place, while "d" goes to the end and
  // the count rises to 4.
  versioner_.IncrementList({"abc", "d"});
  EXPECT_EQ(Bytes(), Hex("04000000 01000000 61 07000000 03000000 616263 FFFFFFFF 00000000 2A000000"
                         " 01000000 64 01000000"));
}

TEST_F(VersionerTest, TheVersionWrapsAtTheTopOfItsRange) {
  // FFFFFF7F is 2147483647, the largest version. The next increment gives -2147483648, stored as
  // 00000080, and raises no error.
  Store(Hex("01000000 01000000 61 FFFFFF7F"));
  versioner_.Open(path());
  versioner_.IncrementList({"a"});
  EXPECT_EQ(versioner_.GetVersion("a"), INT_MIN);
  EXPECT_EQ(Bytes(), Hex("01000000 01000000 61 00000080"));
}

TEST_F(VersionerTest, CountersSurviveARestart) {
  versioner_.Open(path());
  versioner_.IncrementList({"a", "b"});
  versioner_.IncrementList({"b"});
  versioner_.Close();
  EXPECT_FALSE(versioner_.IsOpen());
  // A closed versioner forgets its counters and answers 0 as for an unknown name; it does not
  // raise.
  EXPECT_EQ(versioner_.GetVersion("b"), 0);

  {
    TqelRVersioner restarted;
    restarted.Open(path());
    EXPECT_EQ(restarted.GetVersion("a"), 1);
    EXPECT_EQ(restarted.GetVersion("b"), 2);
    // The second versioner continues from what it loaded: "a" goes from 1 to 2 and "c" is appended
    // after "b", although "c" comes first in the list.
    restarted.IncrementList({"c", "a"});
  }
  EXPECT_EQ(Bytes(),
            Hex("03000000 01000000 61 02000000 01000000 62 02000000 01000000 63 01000000"));

  // Reopening has to read the file again, since the first versioner saw nothing of the other one's
  // changes.
  versioner_.Open(path());
  EXPECT_EQ(versioner_.GetVersion("a"), 2);
  EXPECT_EQ(versioner_.GetVersion("b"), 2);
  EXPECT_EQ(versioner_.GetVersion("c"), 1);
}

// Enough entries, and one name long enough, to cross the read buffer's borders.
TEST_F(VersionerTest, AFileLargerThanTheReadBufferIsReadWhole) {
  std::vector<std::string> names;
  // These entries take 18 to 21 bytes each and the long name adds 20008, which makes a file of
  // 50402 bytes with the count.
  for (int i = 0; i < 1500; ++i) names.push_back("resource." + std::to_string(i));
  names.push_back(std::string(20000, 'x'));
  versioner_.Open(path());
  versioner_.IncrementList(names);
  // Raises the first entry, one in the middle and the last, so a wrong position kept for any of
  // them would damage its neighbours and show after reopening.
  versioner_.IncrementList({names[0], names[777], names.back()});
  versioner_.Close();

  versioner_.Open(path());
  EXPECT_EQ(versioner_.GetVersion(names[0]), 2);
  EXPECT_EQ(versioner_.GetVersion(names[1]), 1);
  EXPECT_EQ(versioner_.GetVersion(names[777]), 2);
  EXPECT_EQ(versioner_.GetVersion(names[1499]), 1);
  EXPECT_EQ(versioner_.GetVersion(names.back()), 2);
}

TEST_F(VersionerTest, OpeningAnotherFileForgetsTheFirst) {
  versioner_.Open(path());
  versioner_.IncrementList({"a"});
  // Opens a second file without closing the first. The counters are replaced and not merged, and
  // the later increment must leave the first file as it was.
  versioner_.Open(folder_ / "other.idx");
  EXPECT_EQ(versioner_.GetVersion("a"), 0);
  versioner_.IncrementList({"b"});
  EXPECT_EQ(Bytes(), Hex("01000000 01000000 61 01000000"));
  EXPECT_EQ(ReadFile(folder_ / "other.idx"), Hex("01000000 01000000 62 01000000"));
}

// Bytes past the counted entries (an append cut short by a crash) are ignored, and the next
// entry is written over them.
TEST_F(VersionerTest, BytesAfterTheCountedEntriesAreOverwritten) {
  Store(Hex("01000000 01000000 61 05000000 DEADBEEF"));
  versioner_.Open(path());
  EXPECT_EQ(versioner_.GetVersion("a"), 5);
  // The new entry takes 9 bytes and so covers the four left-over bytes completely.
  versioner_.IncrementList({"b"});
  EXPECT_EQ(Bytes(), Hex("02000000 01000000 61 05000000 01000000 62 01000000"));
}

TEST_F(VersionerTest, IncrementingWithoutAFileRaises) {
  try {
    // Reading from a closed versioner answers 0, but an increment raises, because the change would
    // otherwise be lost without notice.
    versioner_.IncrementList({"a"});
    FAIL() << "no error";
  } catch (const EVersionFileError& e) {
    EXPECT_EQ(e.Message(), "Version file is not open");
    EXPECT_EQ(e.ClassName(), "EVersionFileError");
  }
}

struct CorruptCase {
  const char* label;
  std::string bytes;
  std::string detail;
};

void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.label; }

class CorruptFileTest : public VersionerTest, public ::testing::WithParamInterface<CorruptCase> {};

// The file is left as it was and the versioner closed, so the owner can decide to recreate it.
TEST_P(CorruptFileTest, OpenRaisesAndStaysClosed) {
  // Starts from a good file with "a" at 1. The failed Open must drop that state too, or the later
  // GetVersion would still answer from the old file.
  versioner_.Open(folder_ / "good.idx");
  versioner_.IncrementList({"a"});
  Store(GetParam().bytes);
  try {
    versioner_.Open(path());
    FAIL() << "no error";
  } catch (const EVersionFileError& e) {
    EXPECT_EQ(e.Message(), "Corrupt version file \"" + path() + "\": " + GetParam().detail);
  }
  EXPECT_FALSE(versioner_.IsOpen());
  EXPECT_EQ(versioner_.GetVersion("a"), 0);
  EXPECT_THROW(versioner_.IncrementList({"a"}), EVersionFileError);
  // Neither the failed Open nor the refused increment may touch the damaged file.
  EXPECT_EQ(Bytes(), GetParam().bytes);

  // The same versioner has to be usable again once the bad file is gone.
  std::remove(path().c_str());
  versioner_.Open(path());
  EXPECT_EQ(Bytes(), Hex("00000000"));
}

// The count is tested against the size of the whole file before any entry is read. Two entries
// need at least 4 + 2 x 8 = 20 bytes, so 12 are refused, and a count of 2147483647 never leads to
// reading that many. After that each entry must fit with its name and all four version bytes; the
// message counts entries from 1.
INSTANTIATE_TEST_SUITE_P(
    Versioner, CorruptFileTest,
    ::testing::Values(
        CorruptCase{"count cut short", Hex("0100"), "the entry count is cut short"},
        CorruptCase{"negative count", Hex("FFFFFFFF"), "-1 entries do not fit in 4 bytes"},
        CorruptCase{"count above the entries", Hex("02000000 00000000 05000000"),
                    "2 entries do not fit in 12 bytes"},
        CorruptCase{"largest count", Hex("FFFFFF7F 00000000 00000000"),
                    "2147483647 entries do not fit in 12 bytes"},
        CorruptCase{"negative name length", Hex("01000000 FFFFFFFF 00000000"),
                    "entry 1 passes the end of the file"},
        CorruptCase{"name length past the end", Hex("01000000 F0FFFF7F 61 01000000"),
                    "entry 1 passes the end of the file"},
        CorruptCase{"name leaves no room for the version", Hex("01000000 02000000 6162 0100"),
                    "entry 1 passes the end of the file"},
        CorruptCase{"last version cut short", Hex("02000000 01000000 61 01000000 01000000 62 0100"),
                    "entry 2 passes the end of the file"}),
    CaseName<CorruptCase>);

TEST(VersionListTest, EncodesCountNamesAndVersions) {
  // The encoded list has the layout of the file and keeps the order given. It takes zero and
  // negative versions as they are.
  EXPECT_EQ(TqelRVersioner::EncodeVersions({}), Hex("00000000"));
  EXPECT_EQ(TqelRVersioner::EncodeVersions({{"ab", 3}, {"", 0}, {"x", -1}}),
            Hex("03000000 02000000 6162 03000000 00000000 00000000 01000000 78 FFFFFFFF"));
}

TEST_F(VersionerTest, IsCurrentForUnknownAndEqualVersions) {
  versioner_.Open(path());
  // One list naming "a" twice brings it to version 2.
  versioner_.IncrementList({"a", "a"});
  // A name never written has no change to report, so any version of it counts as current. A known
  // name needs the exact version; an older one is stale.
  EXPECT_TRUE(versioner_.IsCurrent("unknown", 9));
  EXPECT_TRUE(versioner_.IsCurrent("a", 2));
  EXPECT_FALSE(versioner_.IsCurrent("a", 1));
  EXPECT_FALSE(versioner_.IsCurrent("a", 0));
}

struct CheckCase {
  const char* label;
  std::string text;
  bool current;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.label; }

class CheckVersionsTest : public VersionerTest, public ::testing::WithParamInterface<CheckCase> {
 protected:
  void SetUp() override {
    versioner_.Open(path());
    versioner_.IncrementList({"a", "b", "b"});  // a = 1, b = 2
  }
};

TEST_P(CheckVersionsTest, ChecksTheListAgainstTheCounters) {
  EXPECT_EQ(versioner_.CheckVersions(GetParam().text), GetParam().current);
}

// A list is current when it has at least one entry, is well formed and holds no known name at
// another version. Unknown names pass, but do not rescue a list in which another name has changed.
// Bytes after the counted entries are ignored, while a damaged list answers false instead of
// raising, so the caller treats it like an outdated one.
INSTANTIATE_TEST_SUITE_P(
    Versioner, CheckVersionsTest,
    ::testing::Values(
        CheckCase{"empty text", "", false}, CheckCase{"zero count", Hex("00000000"), false},
        CheckCase{"all current", TqelRVersioner::EncodeVersions({{"a", 1}, {"b", 2}}), true},
        CheckCase{"one changed", TqelRVersioner::EncodeVersions({{"a", 1}, {"b", 1}}), false},
        CheckCase{"unknown name", TqelRVersioner::EncodeVersions({{"zz", 7}}), true},
        CheckCase{"unknown beside a changed name",
                  TqelRVersioner::EncodeVersions({{"zz", 7}, {"a", 0}}), false},
        CheckCase{"bytes after the entries", TqelRVersioner::EncodeVersions({{"a", 1}}) + "zz",
                  true},
        CheckCase{"count cut short", Hex("010000"), false},
        CheckCase{"negative count", Hex("FFFFFFFF"), false},
        CheckCase{"count above the entries", Hex("02000000 01000000 61 01000000"), false},
        CheckCase{"largest count", Hex("FFFFFF7F 01000000 61 01000000"), false},
        CheckCase{"name length past the end", Hex("01000000 05000000 61 01000000"), false},
        CheckCase{"negative name length", Hex("01000000 FFFFFFFF 01000000"), false},
        CheckCase{"version cut short", Hex("01000000 01000000 61 010000"), false},
        CheckCase{"second entry cut short", Hex("02000000 01000000 61 01000000 01000000 62 0200"),
                  false}),
    CaseName<CheckCase>);

// Writers each raise a shared name and one of their own while readers check lists; every
// increment must land in memory and in the file.
TEST_F(VersionerTest, ConcurrentIncrementsAreAllCounted) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 200;
  versioner_.Open(path());
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([this, w] {
      for (int i = 0; i < kRounds; ++i) {
        // Both names go in one call. The shared name makes the threads compete for one counter,
        // and the own names make them append entries at the same time.
        versioner_.IncrementList({"shared", "own" + std::to_string(w)});
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([this] {
      for (int i = 0; i < kRounds; ++i) {
        // The results are not checked, since a writer may raise the counter between the two calls.
        // The readers are there to overlap with the writers.
        const int32_t seen = versioner_.GetVersion("shared");
        versioner_.CheckVersions(TqelRVersioner::EncodeVersions({{"shared", seen}}));
        versioner_.IsCurrent("own0", i);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // 4 writers x 200 rounds give 800; a lost update would leave fewer.
  EXPECT_EQ(versioner_.GetVersion("shared"), kWriters * kRounds);
  // Reopening takes the counters from the file, so the same totals now prove what was stored and
  // not just what was in memory.
  versioner_.Close();
  versioner_.Open(path());
  EXPECT_EQ(versioner_.GetVersion("shared"), kWriters * kRounds);
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(versioner_.GetVersion("own" + std::to_string(w)), kRounds);
  }
  // One shared name and four own names make 5 entries; a name appended twice by racing threads
  // would raise this count.
  EXPECT_EQ(Bytes().substr(0, 4), Hex("05000000"));
}

// The counters in a shared table, as the broker's master and workers keep them.
class SharedVersionerTest : public VersionerTest {
 protected:
  // The process id keeps test programs running side by side apart, and the running number keeps
  // the tests within one program apart, so no test meets another's table.
  SharedVersionerTest()
      : table_("qelTestVersions_" + std::to_string(::getpid()) + "_" + std::to_string(++tables_)) {}
  ~SharedVersionerTest() override { platform::TSharedMemory::Remove(table_); }

  // Runs the body in a child process; answers its exit code (0 when it held).
  static int InChild(const std::function<bool()>& body) {
    const pid_t pid = ::fork();
    // The child leaves through _exit, so it runs neither the rest of the tests nor the parent's
    // exit handlers and destructors. Expectations failing in the child would not reach the parent,
    // which is why the body answers with a bool: 0 means true, 2 false and 3 an exception.
    if (pid == 0) {
      int code = 1;
      try {
        code = body() ? 0 : 2;
      } catch (const std::exception& error) {
        std::fprintf(stderr, "child: %s\n", error.what());
        code = 3;
      }
      ::_exit(code);
    }
    int status = 0;
    // A child ended by a signal has no exit code; it is answered as -1, which no caller can
    // mistake for success.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  static std::string List(const std::string& name, int32_t version) {
    return TqelRVersioner::EncodeVersions({{name, version}});
  }

  std::string table_;
  static inline int tables_ = 0;
};

// A process that opened the table sees another process's writes at once, without reading
// the file again, and the file keeps them for the next start.
TEST_F(SharedVersionerTest, AWriteInAnotherProcessIsSeenByEveryProcessAtOnce) {
  // The last argument chooses between making the table (true) and joining one that exists (false).
  versioner_.OpenShared(path(), table_, true);
  EXPECT_TRUE(versioner_.IsShared());
  versioner_.IncrementList({"ITEMS"});
  TqelRVersioner second;
  second.OpenShared(path(), table_, false);
  // CUSTOMERS is still unknown, so this list holds version 0, as a reader would note it before
  // anyone has written the name.
  const std::string read_before = List("CUSTOMERS", second.GetVersion("CUSTOMERS"));
  ASSERT_TRUE(second.CheckVersions(read_before));

  // The child opens its own versioner instead of using the ones copied by the fork. It must find
  // ITEMS at 1, then brings CUSTOMERS to 2 and ITEMS to 2.
  EXPECT_EQ(InChild([this] {
              TqelRVersioner worker;
              worker.OpenShared(path(), table_, false);
              if (worker.GetVersion("ITEMS") != 1) return false;
              worker.IncrementList({"CUSTOMERS"});
              worker.IncrementList({"CUSTOMERS", "ITEMS"});
              return true;
            }),
            0);
  EXPECT_EQ(versioner_.GetVersion("CUSTOMERS"), 2);
  EXPECT_EQ(second.GetVersion("CUSTOMERS"), 2);
  EXPECT_EQ(second.GetVersion("ITEMS"), 2);
  // The list read at version 0 passed while the name was unknown and must fail now, in both
  // versioners, without either being reopened.
  EXPECT_FALSE(second.CheckVersions(read_before));
  EXPECT_FALSE(versioner_.CheckVersions(read_before));
  EXPECT_TRUE(second.CheckVersions(List("CUSTOMERS", 2)));

  second.Close();
  versioner_.Close();
  // Entries stand in the order of their first write, even though two processes wrote them: ITEMS
  // from the parent, then CUSTOMERS from the child.
  EXPECT_EQ(Bytes(), Hex("02000000 05000000 4954454D53 02000000 09000000 "
                         "435553544F4D455253 02000000"));
}

TEST_F(SharedVersionerTest, TheCreatorStartsFromTheFileAndAnOpenerNeedsItsTable) {
  TqelRVersioner early;
  // Joining before the table exists raises and leaves the versioner closed; it does not fall back
  // to the file alone.
  EXPECT_THROW(early.OpenShared(path(), table_, false), EVersionFileError);
  EXPECT_FALSE(early.IsOpen());

  // The creator fills the table from the file, so "a" starts at 5 and the increment makes it 6.
  Store(Hex("01000000 01000000 61 05000000"));
  versioner_.OpenShared(path(), table_, true);
  EXPECT_EQ(versioner_.GetVersion("a"), 5);
  versioner_.IncrementList({"a", "b"});
  versioner_.Close();
  // A new start makes the table anew from what the file kept.
  versioner_.OpenShared(path(), table_, true);
  EXPECT_EQ(versioner_.GetVersion("a"), 6);
  EXPECT_EQ(versioner_.GetVersion("b"), 1);
  // No name has gone to the overflow counter here, so an unknown name is still current at any
  // version.
  EXPECT_TRUE(versioner_.IsCurrent("unknown", 9));
}

// Names too long for a slot of their own share the overflow counter: raising one makes
// whatever was read from any of them stale, and names with slots are not touched.
TEST_F(SharedVersionerTest, NamesTooLongForTheTableShareOneCounter) {
  const std::string first(TqelRVersioner::kSharedNameWidth + 1, 'x');
  const std::string second(TqelRVersioner::kSharedNameWidth + 40, 'y');
  // A name of exactly the full width still gets its own slot; one byte more sends it to the
  // overflow counter.
  const std::string fits(TqelRVersioner::kSharedNameWidth, 'z');
  versioner_.OpenShared(path(), table_, true);
  versioner_.IncrementList({fits});
  // The overflow counter has not been raised yet, so this stores version 0 and passes the check.
  const std::string read_second = List(second, versioner_.GetVersion(second));
  EXPECT_TRUE(versioner_.CheckVersions(read_second));

  versioner_.IncrementList({first});
  EXPECT_FALSE(versioner_.CheckVersions(read_second));
  // The second name was never written. It answers 1 because it reads the counter that the first
  // name raised.
  EXPECT_EQ(versioner_.GetVersion(second), 1);
  EXPECT_TRUE(versioner_.IsCurrent(first, 1));
  // An unknown name might be one that found no slot, so once the overflow counter has moved it is
  // compared with that counter. This can report a change that never happened, but does not hide
  // one.
  EXPECT_FALSE(versioner_.IsCurrent("never written", 0)) << "unknown names follow the overflow";
  EXPECT_EQ(versioner_.GetVersion(fits), 1);
}

// A full table takes no new name: such a name's writes raise the shared counter.
TEST_F(SharedVersionerTest, AFullTableRaisesTheSharedCounterForNewNames) {
  std::vector<std::string> names;
  // Fills each slot of the table, the last one with names.back().
  for (int32_t i = 0; i < TqelRVersioner::kSharedEntries; ++i) names.push_back("t" + std::to_string(i));
  versioner_.OpenShared(path(), table_, true);
  versioner_.IncrementList(names);
  // Read while "extra" has no slot and the overflow counter is unraised; its first write must make
  // this list stale.
  const std::string read_extra = List("extra", versioner_.GetVersion("extra"));
  const std::string read_last = List(names.back(), 1);
  versioner_.IncrementList({"extra"});
  EXPECT_FALSE(versioner_.CheckVersions(read_extra));
  // A name with a slot keeps its own counter, so overflow writes do not disturb what was read from
  // it.
  EXPECT_TRUE(versioner_.CheckVersions(read_last));
  EXPECT_TRUE(versioner_.IsCurrent("extra", versioner_.GetVersion("extra")));

  // The file holds every name; the next start has no room for the newest ones either, and
  // what was read from them before is stale.
  versioner_.Close();
  versioner_.OpenShared(path(), table_, true);
  // Slots are given out again from the file, and the last of the earlier names still gets one with
  // its version 1.
  EXPECT_EQ(versioner_.GetVersion(names.back()), 1);
  EXPECT_FALSE(versioner_.CheckVersions(read_extra));
}

// A name the file holds but the new table has no room for loses its own counter: a
// version read from it before the start is not taken as current.
TEST_F(SharedVersionerTest, ANameTheNewTableCannotHoldIsNotCurrentAtItsOldVersion) {
  const std::string long_name(TqelRVersioner::kSharedNameWidth + 1, 'q');
  versioner_.Open(path());
  // In a file opened without a table the long name has a counter of its own, which now stands at
  // 1.
  versioner_.IncrementList({long_name});
  versioner_.Close();
  versioner_.OpenShared(path(), table_, true);
  // The stored version is 1, so the overflow counter must not start at a value that makes 1 look
  // current. The version answered now is the one that counts from here on.
  EXPECT_FALSE(versioner_.IsCurrent(long_name, 1));
  EXPECT_TRUE(versioner_.IsCurrent(long_name, versioner_.GetVersion(long_name)));
}

}  // namespace
}  // namespace qel
