// The key/value registry file: its byte layout, slots and waste, compaction through new
// files, damaged files refused, and two processes sharing one store.
#include "security/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "foundation/scratch_folder.h"

namespace qel {
namespace {

using test::ReadFileBytes;

// Checks the registry store from two sides: through its own reads and writes, and by comparing the
// raw bytes of its two files with bytes built by hand. A value lies in a slot of the data file,
// and its key's entry in the index file tells where that slot is, how big it is and how much is
// used. Each test has its own fixture object with a scratch folder, and the stores it opens on the
// same paths share those files. The multi-process tests fork, and the child reports through its
// exit code because its memory is separate from the parent's.
class RegistryTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name = "users.cache") const {
    return (std::filesystem::path(folder_.Path()) / name).string();
  }
  // The store is given only the data file's path. The index is expected beside it under the same
  // stem, so users.cache goes with users.rgx.
  std::string IndexPath() const { return Path("users.rgx"); }

  test::ScratchFolder folder_;
};

// Takes the bytes out by shifting, lowest first, so the result does not depend on the host's byte
// order: 130 gives 82 00 00 00 in hex.
std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Builds the 28-byte header: 12 fixed bytes, waste at 12, data end at 16, the in-use byte at 20
// with three zero bytes after it, and the change counter at 24. The literal needs its explicit
// length of 12, since it holds zero bytes that would otherwise end it.
std::string Header(uint32_t waste, uint32_t data_end, uint8_t in_use, uint32_t counter) {
  return std::string("VEZIR\0\0\0\0\0\0\x01", 12) + Le32(waste) + Le32(data_end) +
         static_cast<char>(in_use) + std::string(3, '\0') + Le32(counter);
}

// Builds one index entry: a zero byte, then the entry's own file offset at 1, slot at 5, capacity
// at 9, length at 13, the two-byte key length at 17, the time stamp at 19 and the key from 27. An
// entry therefore takes 27 bytes plus its key; other tests patch and read these same offsets.
std::string Entry(uint32_t own, uint32_t slot, uint32_t capacity, uint32_t length,
                  const std::string& key, double stamp) {
  std::string e(1, '\0');
  e += Le32(own) + Le32(slot) + Le32(capacity) + Le32(length);
  e += static_cast<char>(key.size() & 0xFF);
  e += static_cast<char>(key.size() >> 8);
  char bytes[8];
  std::memcpy(bytes, &stamp, 8);  // the test host is little-endian like the format
  e += std::string(bytes, 8) + key;
  return e;
}

// Relies on ReadValue leaving the value alone when the key is missing, so "<absent>" tells a
// missing key from one stored with an empty value.
std::string Read(TqelRegistry& registry, const std::string& key) {
  std::string value = "<absent>";
  registry.ReadValue(key, value, false);
  return value;
}

TEST_F(RegistryTest, NewStoreIsAnEmptyDataFileAndABareHeader) {
  TqelRegistry registry(Path());
  EXPECT_EQ(registry.IndexFileName(), IndexPath());
  EXPECT_EQ(ReadFileBytes(Path()), "");
  EXPECT_EQ(ReadFileBytes(IndexPath()), Header(0, 0, 0, 0));
  std::string value = "untouched";
  EXPECT_FALSE(registry.ReadValue("anything", value, false));
  EXPECT_EQ(value, "untouched");
  try {
    // The last argument turns a miss from a false result into an exception. FAIL is reached only
    // if nothing was thrown.
    registry.ReadValue("USER=x", value, true);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Key USER=x not found in registry " + Path());
  }
}

// Capacity is the length times 13 / 10, rounded down: 5 bytes get 6. The data file still ends at
// byte 5 while the data end is 6, because the slack of the last slot is counted but not written.
// The empty value takes a slot of capacity 0 at offset 6, and the second entry starts at 28 + 30 =
// 58. Two writes leave the counter at 2.
TEST_F(RegistryTest, FilesAreByteForByteTheLayout) {
  TqelRegistry registry(Path());
  registry.WriteValue("Abc", "hello", 1.5);
  registry.WriteValue("k2", "", 2.25);
  EXPECT_EQ(ReadFileBytes(Path()), "hello");
  const std::string first = Entry(28, 0, 6, 5, "Abc", 1.5);
  EXPECT_EQ(ReadFileBytes(IndexPath()),
            Header(0, 6, 0, 2) + first + Entry(28 + 30, 6, 0, 0, "k2", 2.25));
  TqelRegistryEntry entry;
  ASSERT_TRUE(registry.GetEntry("abc", entry));
  EXPECT_EQ(entry.length, 5u);
  EXPECT_EQ(entry.capacity, 6u);
  EXPECT_EQ(entry.time_stamp, 1.5);
  EXPECT_EQ(Read(registry, "K2"), "");
  EXPECT_FALSE(registry.GetEntry("k3", entry));
}

TEST_F(RegistryTest, SlotsGrowInPlaceOrMoveToTheEnd) {
  TqelRegistry registry(Path());
  registry.WriteValue("a", std::string(100, 'x'), 1);  // capacity 130
  registry.WriteValue("b", std::string(10, 'y'), 1);   // capacity 13, slot 130
  struct Step {
    std::string value;
    uint32_t slot, capacity, waste, data_end;
  };
  // The steps build on each other in one store, so their order matters. The last value has 131
  // bytes, one more than the slot holds: it moves to the old data end 143 with capacity 131 * 13 /
  // 10 = 170, which makes the new end 313 and leaves the 130 bytes of the old slot as waste.
  const Step steps[] = {
      {std::string(100, 'p'), 0, 130, 0, 143},    // equal length: in place
      {std::string(40, 'q'), 0, 130, 0, 143},     // shorter: in place
      {std::string(130, 'r'), 0, 130, 0, 143},    // fills the slack: in place
      {std::string(131, 's'), 143, 170, 130, 313},  // outgrows: old slot is waste
  };
  for (const Step& step : steps) {
    registry.WriteValue("a", step.value, 1);
    TqelRegistryEntry entry;
    ASSERT_TRUE(registry.GetEntry("a", entry));
    EXPECT_EQ(entry.slot_offset, step.slot) << step.value.size();
    EXPECT_EQ(entry.capacity, step.capacity);
    EXPECT_EQ(registry.Waste(), step.waste);
    EXPECT_EQ(registry.DataEnd(), step.data_end);
    EXPECT_EQ(Read(registry, "a"), step.value);
    // The slot of "b" starts right behind that of "a", so a write running past its capacity would
    // show here.
    EXPECT_EQ(Read(registry, "b"), std::string(10, 'y'));
  }
}

TEST_F(RegistryTest, KeysIgnoreCaseAndKeepTheirFirstSpelling) {
  TqelRegistry registry(Path());
  registry.WriteValue("GROUP=root\\Sales", "1", 1);
  registry.WriteValue("group=ROOT\\sales", "22", 1);
  EXPECT_EQ(Read(registry, "Group=Root\\Sales"), "22");
  const std::string index = ReadFileBytes(IndexPath());
  EXPECT_NE(index.find("GROUP=root\\Sales"), std::string::npos);
  EXPECT_EQ(index.find("group=ROOT\\sales"), std::string::npos);
  // The key length is stored in two bytes, so 65535 is the longest that fits and this key is one
  // byte too long.
  EXPECT_THROW(registry.WriteValue(std::string(65536, 'k'), "v", 1), EqelRegistryError);
}

TEST_F(RegistryTest, CompactionRunsOnlyOnUpdatesPastTheMinimum) {
  TqelRegistry registry(Path());
  // Small store: data end stays at or below 10240, however much waste.
  registry.WriteValue("small", std::string(10, 'a'), 1);
  // Values grow from 110 to 590 bytes, and only those that outgrow their slot move. The slots
  // taken are 13, 143, 195, 260, 351, 468 and 611, which puts the data end at 2041, with 1430 of
  // it waste.
  for (int n = 11; n < 60; ++n) registry.WriteValue("small", std::string(n * 10, 'a'), 1);
  ASSERT_LE(registry.DataEnd(), 10240u);
  EXPECT_GT(registry.Waste(), registry.DataEnd() / 5);

  // Past the minimum: new keys never compact...
  for (int i = 0; i < 12; ++i) registry.WriteValue("big" + std::to_string(i), std::string(1000, 'b'), 1);
  // Twelve slots of 1300 bytes bring the data end from 2041 to 17641. The waste left by "small"
  // must still be there, or the update loop below would end before its first write.
  const uint32_t waste_before = registry.Waste();
  EXPECT_GT(waste_before, 0u);
  EXPECT_GT(registry.DataEnd(), 10240u);
  // ...an update past the threshold does: one value outgrowing its slot again and again.
  const int32_t counter = registry.ChangeCounter();
  size_t size = 1000;
  for (int i = 0; i < 20 && registry.Waste() != 0; ++i) {
    // Growing by 1.4 beats the slack of 1.3, so each new value outgrows the slot sized for the one
    // before: 1400 does not fit in 1300, nor 1960 in 1820. The limit of 20 rounds ends the loop if
    // compaction never comes.
    size = size * 14 / 10;
    registry.WriteValue("big0", std::string(size, 'g'), 1);
  }
  EXPECT_EQ(registry.Waste(), 0u);
  EXPECT_GT(registry.ChangeCounter(), counter + 1);
  EXPECT_EQ(Read(registry, "big0"), std::string(size, 'g'));
  EXPECT_EQ(Read(registry, "small"), std::string(590, 'a'));
  // Entries lie back to back, each slot right after the previous one's slack.
  const std::string index = ReadFileBytes(IndexPath());
  uint32_t expected_slot = 0;
  size_t at = TqelRegistry::kHeaderSize;
  int entries = 0;
  // Walks the index by entry size. The low byte of the key length is enough for the step, as the
  // keys here are far shorter than 256 bytes.
  while (at < index.size()) {
    uint32_t own, slot, capacity, length;
    std::memcpy(&own, index.data() + at + 1, 4);
    std::memcpy(&slot, index.data() + at + 5, 4);
    std::memcpy(&capacity, index.data() + at + 9, 4);
    std::memcpy(&length, index.data() + at + 13, 4);
    // Entries carry their own file offset, so it must still agree with the place where the
    // rewritten index holds them.
    EXPECT_EQ(own, at);
    EXPECT_EQ(slot, expected_slot);
    // Compaction sizes slots afresh from the current length: "small" with 590 bytes had a slot of
    // 611 and now gets 767.
    EXPECT_EQ(capacity, length * 13 / 10);
    expected_slot += capacity;
    at += TqelRegistry::kEntrySize + static_cast<uint8_t>(index[at + 17]);
    ++entries;
  }
  // "small" and the twelve "big" keys, each exactly once however often it was updated.
  EXPECT_EQ(entries, 13);
  EXPECT_EQ(registry.DataEnd(), expected_slot);
  EXPECT_FALSE(std::filesystem::exists(Path() + ".new"));
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(Read(registry, "big" + std::to_string(i)).empty());
}

TEST_F(RegistryTest, FilesAreOwnerOnly) {
  TqelRegistry registry(Path());
  registry.WriteValue("k", "v", 1);
  // Compaction puts new files in place of the old ones, so the modes checked below are those of
  // the replacements.
  registry.Compact();
  for (const std::string& file : {Path(), IndexPath()}) {
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }
}

// Opening for both input and output keeps the existing contents; output alone would truncate the
// file. The file must already exist.
void Overwrite(const std::string& path, size_t offset, const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(RegistryTest, DamagedFilesGiveAClearErrorAndNoStrayAccess) {
  struct Damage {
    const char* what;
    std::function<void(const std::string& data, const std::string& index)> apply;
  };
  const Damage damages[] = {
      {"index cut inside an entry",
       [](const std::string&, const std::string& index) {
         std::filesystem::resize_file(index, TqelRegistry::kHeaderSize + 10);
       }},
      {"key length past the end",
       [](const std::string&, const std::string& index) {
         // Claims a key of 65535 bytes where only three follow.
         Overwrite(index, TqelRegistry::kHeaderSize + 17, "\xFF\xFF");
       }},
      {"slot past the data end",
       [](const std::string&, const std::string& index) {
         Overwrite(index, TqelRegistry::kHeaderSize + 5, Le32(0x7FFFFFF0));
       }},
      {"length above capacity",
       [](const std::string&, const std::string& index) {
         // "value" has 5 bytes and a slot of 6, so a length of 500 would reach far outside it.
         Overwrite(index, TqelRegistry::kHeaderSize + 13, Le32(500));
       }},
      {"entry claims another offset",
       [](const std::string&, const std::string& index) {
         Overwrite(index, TqelRegistry::kHeaderSize + 1, Le32(0));
       }},
      {"data file cut",
       [](const std::string& data, const std::string&) { std::filesystem::resize_file(data, 2); }},
      {"header cut",
       [](const std::string&, const std::string& index) { std::filesystem::resize_file(index, 20); }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    std::filesystem::remove(Path());
    std::filesystem::remove(IndexPath());
    {
      // The inner block closes this store before its files are damaged, so the damage meets a
      // store opened afresh.
      TqelRegistry registry(Path());
      registry.WriteValue("key", "value", 1);
    }
    damage.apply(Path(), IndexPath());
    // Opening stands outside the checks on purpose: the error is expected from the read, and an
    // exception here would fail the test.
    TqelRegistry registry(Path());
    std::string value;
    EXPECT_THROW(registry.ReadValue("key", value, false), Exception);
    EXPECT_THROW(registry.ReadValue("key", value, false), Exception);  // the lock was released
  }
}

// Runs body in a child process; its exit code is body's result.
int InChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Stays 99 if body throws, so an exception in the child reaches the parent as a failure and
    // not as one of body's own codes.
    int code = 99;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code, so it is reported as 98.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

TEST_F(RegistryTest, AnotherProcessSeesWritesAndCompactionWithoutReopening) {
  TqelRegistry registry(Path());
  registry.WriteValue("mine", "first", 1);
  ASSERT_EQ(InChild([&] {
              // The child opens the store by path and does not use the object copied by fork, so
              // it acts like an unrelated process.
              TqelRegistry other(Path());
              if (Read(other, "mine") != "first") return 1;
              other.WriteValue("theirs", "from the child", 1);
              other.WriteValue("mine", "changed by the child", 1);
              return 0;
            }),
            0);
  EXPECT_EQ(Read(registry, "theirs"), "from the child");
  EXPECT_EQ(Read(registry, "mine"), "changed by the child");

  // The child compacts: new files replace the ones this process holds open.
  ASSERT_EQ(InChild([&] {
              TqelRegistry other(Path());
              other.WriteValue("mine", std::string(20000, 'c'), 1);
              other.Compact();
              return other.Waste() == 0 ? 0 : 1;
            }),
            0);
  // The parent's open files are no longer the ones at these paths, so this read succeeds only if
  // the store notices the replacement and opens the new files.
  EXPECT_EQ(Read(registry, "mine"), std::string(20000, 'c'));
  // A write to the replaced files would be lost to others, so a fresh child has to find this one.
  registry.WriteValue("after", "still shared", 1);
  ASSERT_EQ(InChild([&] {
              TqelRegistry other(Path());
              return Read(other, "after") == "still shared" ? 0 : 1;
            }),
            0);
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kWrites = 150;
  // Opened before the fork and idle while both writers work; the reads at the end must still see
  // everything they wrote.
  TqelRegistry registry(Path());
  auto writer = [this](const std::string& prefix) {
    // Opened inside the lambda, hence after the fork, so each process writes through a store of
    // its own.
    TqelRegistry store(Path());
    for (int i = 0; i < kWrites; ++i) {
      // Growing values move slots and, past the minimum, compact now and then.
      store.WriteValue(prefix + std::to_string(i % 10), std::string(100 + 20 * i, 'v'), 1);
    }
    return 0;
  };
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(writer("child"));
  writer("parent");
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  for (int k = 0; k < 10; ++k) {
    // Each key is written 15 times, and its last write is the one that must remain: key 0 at i =
    // 140 with 100 + 20 * 140 = 2900 bytes, key 9 at i = 149 with 3080.
    const int last = kWrites - 10 + k;
    EXPECT_EQ(Read(registry, "child" + std::to_string(k)), std::string(100 + 20 * last, 'v'));
    EXPECT_EQ(Read(registry, "parent" + std::to_string(k)), std::string(100 + 20 * last, 'v'));
  }
}

}  // namespace
}  // namespace qel
