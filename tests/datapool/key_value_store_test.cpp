// The key/value store on a real database: the 100/101-character boundary and its cache
// file, the kinds of values, expiry on an injected clock, counters, compare-and-subtract,
// the lock errors, two connections contending for one key, and names that look like paths.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "datapool/data_pool_fixture.h"
#include "datapool/key_value_store.h"
#include "datapool/named_lock.h"
#include "foundation/byte_stream.h"
#include "foundation/component_interfaces.h"
#include "foundation/stream_adapters.h"
#include "foundation/scratch_folder.h"
#include "recordset/var_data.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The unit is days, with the time of day as the fraction, so .5 is noon. A test's 10 seconds add
// 10 / 86400, about 0.000116.
constexpr double kDay0 = 46000.5;  // a fixed date-time for the injected clock

// Gives each test its own cache folder and one context, pool_, whose transaction is already open.
// Tests that need a second connection make another context with NewContext().
class KeyValueTest : public DataPoolTest {
 protected:
  void SetUp() override {
    DataPoolTest::SetUp();
    SetDataPoolMaxDB(8);
    cache_ = scratch_.Path() / "kvcache";
    SetKeyValueCacheFolder(cache_.string());
    pool_ = NewContext();
  }
  void TearDown() override {
    // The context goes first, so that no connection is still in use through it when the limit is
    // set back and the base fixture takes its databases down.
    pool_.Reset();
    SetDataPoolMaxDB(0);
    DataPoolTest::TearDown();
  }
  // The context comes back with its transaction started. A test that commits and then goes on
  // using a store has to call StartTransaction itself, as several below do.
  ComPtr<IqelDataPool> NewContext() {
    ComPtr<IqelDataPool> pool = TqelDataPool::Create(nullptr, nullptr, 0);
    pool->SetDefaultAlias(alias_a_.c_str());
    pool->StartTransaction();
    return pool;
  }
  // Each call asks the context anew, and the tests that use two stores on one context count on
  // getting two separate objects, each with its own lock state. The static_cast is unchecked: it
  // holds only as long as KeyValue hands out TqelCommandKeyValue objects.
  static ComPtr<TqelCommandKeyValue> Store(IqelDataPool& pool) {
    ComPtr<IUnknown> unknown;
    pool.KeyValue("", unknown.Receive());
    ComPtr<IqelKeyValueStore> store =
        QueryAs<IqelKeyValueStore>(unknown.Get(), IID_IqelKeyValueStore);
    return ComPtr<TqelCommandKeyValue>(static_cast<TqelCommandKeyValue*>(store.Get()));
  }
  // A missing key and an expired one both come back as an empty variant, so tests tell them apart
  // with KeyExists.
  static Variant Get(IqelKeyValueStore& store, const char* ns, const char* name) {
    VarData value;
    store.GetValue(ns, name, value.Out());
    return ToVariant(value.Raw());
  }
  // Sorted, because a directory is listed in no fixed order. The iterator throws when the folder
  // does not exist, so cache_ has to be there even where no file is expected, as in the
  // 100-character case. The names are bare and have to be joined to cache_ before use.
  std::vector<std::string> CacheFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cache_))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Runs a statement on a context's connection of the default alias, in its transaction.
  static void RunOnOther(IqelDataPool& pool, const std::string& sql) {
    TqelConnectionItem* item = static_cast<TqelCustomDataPool&>(pool).GetConnection("");
    // The connection item is handed back on both paths. A failing statement is rethrown after the
    // release, so the test still fails with the database's own error.
    try {
      Run(item, sql);
    } catch (...) {
      TqelFactoryPool::Instance().Release(item);
      throw;
    }
    TqelFactoryPool::Instance().Release(item);
  }
  void RunOn(const std::string& sql) { RunOnOther(*pool_, sql); }
  // The injected clock: seconds after kDay0.
  TqelCommandKeyValue::Clock Clock() {
    // The lambda reads seconds_ at each call, so a store that already has the clock sees later
    // changes. It captures the fixture, which has to outlive the store. The divisor is a
    // floating-point number because integer division would turn every time under a day into 0.
    return [this] { return kDay0 + seconds_.load() / 86400.0; };
  }

  fs::path cache_;
  ComPtr<IqelDataPool> pool_;
  // Tests set this to an absolute offset from kDay0, not to a step from the last value, and so age
  // values without sleeping.
  std::atomic<int> seconds_{0};
};

// --- Long texts and their cache files ---------------------------------------------------

struct BoundaryCase {
  // The length of the text to store, and whether it is expected in value_blob with a cache file or
  // in value_string without one.
  size_t length;
  bool in_blob;
};

// Becomes the suffix of the test's name, for which googletest takes only letters, digits and
// underscores: {101, true} gives 101_in_the_blob.
std::string BoundaryText(const BoundaryCase& c) {
  return std::to_string(c.length) + (c.in_blob ? "_in_the_blob" : "_in_the_row");
}

// googletest finds this by argument-dependent lookup and prints the case with it. Without it a
// failure would show the raw bytes of the struct.
void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << BoundaryText(c); }

class KeyValueBoundaryTest : public KeyValueTest,
                             public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(KeyValueBoundaryTest, TextsOverAHundredCharactersGoToTheBlobAndACacheFile) {
  const std::string text(GetParam().length, 'x');
  {
    ComPtr<TqelCommandKeyValue> store = Store(*pool_);
    // The last argument is the timeout in seconds. With 0 the value does not expire, which the
    // CountKeys test shows by moving such a row a minute back.
    store->SetString("docs", "intro", text.c_str(), 0);
    EXPECT_EQ(Get(*store, "docs", "intro"), Variant(text));
  }
  // ScalarA sees committed rows only, so the commit has to come before the columns are checked.
  pool_->Commit();
  EXPECT_EQ(ScalarA("select count(*) from qelsys_key_values where value_blob is not null"),
            GetParam().in_blob ? "1" : "0");
  EXPECT_EQ(ScalarA("select count(*) from qelsys_key_values where value_string is not null"),
            GetParam().in_blob ? "0" : "1");
  const std::vector<std::string> files = CacheFiles();
  ASSERT_EQ(files.size(), GetParam().in_blob ? 1u : 0u);
  if (!files.empty()) {
    // The file holds the text alone, with no header or length around it.
    EXPECT_EQ(ReadFileBytes((cache_ / files[0]).string()), text);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, KeyValueBoundaryTest,
                         ::testing::Values(BoundaryCase{100, false}, BoundaryCase{101, true}),
                         [](const auto& info) { return BoundaryText(info.param); });

// The store's first use comes inside a call's transaction that holds a named lock: its
// table is made and committed apart from that transaction, so the call's rollback leaves
// it, and the next context's store works.
TEST_F(KeyValueTest, FirstUseInsideALockedTransactionLeavesTheTableForTheNext) {
  ComPtr<IUnknown> unknown;
  pool_->Mutex("kv first use", unknown.Receive());
  ComPtr<IqelNamedLock> lock = QueryAs<IqelNamedLock>(unknown.Get(), IID_IqelNamedLock);
  lock->Lock();
  {
    ComPtr<TqelCommandKeyValue> store = Store(*pool_);
    store->SetString("first", "k", "v", 0);
    EXPECT_EQ(Get(*store, "first", "k"), Variant("v"));
  }
  // This runs before the rollback. The table is visible to another connection already, which
  // proves that its creation was committed apart from the open transaction. Firebird keeps
  // unquoted names in upper case, hence the spelling in the query.
  EXPECT_EQ(ScalarA("select count(*) from rdb$relations where rdb$relation_name = 'QELSYS_KEY_VALUES'"), "1");
  lock->Unlock();
  pool_->Rollback();
  pool_.Reset();
  pool_ = NewContext();
  ComPtr<TqelCommandKeyValue> store = Store(*pool_);
  // The "v" written above belonged to the rolled-back transaction, so the key is gone. That the
  // read answers at all, instead of failing on a missing table, is the point here.
  EXPECT_TRUE(Get(*store, "first", "k").IsEmpty());
  store->SetString("first", "k", "again", 0);
  EXPECT_EQ(Get(*store, "first", "k"), Variant("again"));
}

TEST_F(KeyValueTest, ALongTextWhoseFileIsGoneComesFromTheDatabaseAndTheFileIsMadeAgain) {
  const std::string text(300, 'y');
  ComPtr<TqelCommandKeyValue> store = Store(*pool_);
  store->SetString("docs", "body", text.c_str(), 0);
  ASSERT_EQ(CacheFiles().size(), 1u);
  // The path is kept and read again after the file is removed, so the test also holds the store to
  // using the same file name for the same key.
  const fs::path file = cache_ / CacheFiles()[0];
  fs::remove(file);
  EXPECT_EQ(Get(*store, "docs", "body"), Variant(text));
  EXPECT_EQ(ReadFileBytes(file.string()), text);
  // What the file holds is what is answered while it is there.
  fs::remove(file);
  EXPECT_EQ(Get(*store, "docs", "body"), Variant(text));
}

TEST_F(KeyValueTest, ReplacingALongTextRemovesItsFileAndDeletingTheKeyToo) {
  ComPtr<TqelCommandKeyValue> store = Store(*pool_);
  store->SetString("docs", "a", std::string(150, 'a').c_str(), 0);
  store->SetString("docs", "a", std::string(160, 'b').c_str(), 0);
  // Deleting locks the key, and a locked key is worked on beside the call's transaction.
  pool_->Commit();
  pool_->StartTransaction();
  // Two long texts were written under one key. One file with the 160 b's shows that the file of
  // the 150 a's was neither left beside it nor kept in its place.
  ASSERT_EQ(CacheFiles().size(), 1u);
  EXPECT_EQ(ReadFileBytes((cache_ / CacheFiles()[0]).string()), std::string(160, 'b'));
  store->DeleteKey("docs", "a");
  EXPECT_TRUE(CacheFiles().empty());
  EXPECT_FALSE(store->KeyExists("docs", "a"));
}

TEST_F(KeyValueTest, NamesThatLookLikePathsStayInsideTheCacheFolder) {
  // Besides the slashes and dots, the name has a single quote, which would end an SQL literal, and
  // double quotes, which some file systems refuse.
  const std::string name = "../../escape/it's \"here\"";
  const std::string ns = "../..";
  ComPtr<TqelCommandKeyValue> store = Store(*pool_);
  store->SetString(ns.c_str(), name.c_str(), std::string(120, 'p').c_str(), 0);
  ASSERT_EQ(CacheFiles().size(), 1u);
  EXPECT_EQ(CacheFiles()[0].find('/'), std::string::npos);
  EXPECT_EQ(CacheFiles()[0].find(".."), std::string::npos);
  EXPECT_FALSE(fs::exists(scratch_.Path() / "escape"));
  // Only the file name is altered. The row is still found under the names exactly as the caller
  // gave them.
  EXPECT_EQ(Get(*store, ns.c_str(), name.c_str()), Variant(std::string(120, 'p')));
  EXPECT_TRUE(store->KeyExists(ns.c_str(), name.c_str()));
}

TEST_F(KeyValueTest, VeryLongNamesStillGetAFileName) {
  const std::string name(200, 'n');
  const std::string ns(100, 's');
  const std::string path = KeyValueCacheFileName(7, ns, name);
  // Common file systems allow 255 bytes for one name. The two names alone have 100 + 200 = 300
  // characters, so the file name cannot hold both in full.
  EXPECT_LE(fs::path(path).filename().string().size(), 255u);
  EXPECT_NE(path, KeyValueCacheFileName(7, ns, name + "x").substr(0, path.size() - 1) + "x");
  ComPtr<TqelCommandKeyValue> store = Store(*pool_);
  store->SetString(ns.c_str(), name.c_str(), std::string(130, 'q').c_str(), 0);
  EXPECT_EQ(CacheFiles().size(), 1u);
  EXPECT_EQ(Get(*store, ns.c_str(), name.c_str()), Variant(std::string(130, 'q')));
}

// A key whose lock name passes the lock table's 100 characters locks under a shortened
// name of its own.
TEST_F(KeyValueTest, LongKeysLockUnderNamesThatFitTheLockTable) {
  // The lock name is "KV" followed by both names: 2 + 60 + 80 = 142 characters, 42 more than fit.
  const std::string ns(60, 's');
  const std::string name(80, 'n');
  ComPtr<TqelCommandKeyValue> store = Store(*pool_);
  VarData value;
  store->GetValueAndLock(ns.c_str(), name.c_str(), value.Out());
  store->SetInteger(ns.c_str(), name.c_str(), 5, 0);
  // A write to the locked key ends the lock, so the caller has nothing to release after it.
  EXPECT_FALSE(store->Locked());
  EXPECT_EQ(Get(*store, ns.c_str(), name.c_str()), Variant(int32_t{5}));
  int32_t counter = 0;
  // False means that the addition was made and counter holds the new value: 5 + 1 = 6.
  EXPECT_FALSE(store->Increment(ns.c_str(), name.c_str(), &counter, 1));
  EXPECT_EQ(counter, 6);
  const std::string long_name = KeyLockName("KV" + ns + name);
  EXPECT_EQ(long_name.size(), 100u);
  // The added "x" stands at position 143, far behind the cut. The names differ all the same, so
  // the shortened form has to depend on the whole text and not just on its first 100 characters.
  // Otherwise two long keys would share one lock.
  EXPECT_NE(long_name, KeyLockName("KV" + ns + name + "x"));
  EXPECT_EQ(KeyLockName("KVshort"), "KVshort");
  // The limit is inclusive: a name of exactly 100 characters is used unchanged, and shortening
  // starts at 101.
  EXPECT_EQ(KeyLockName(std::string(100, 'k')), std::string(100, 'k'));
}

// --- Kinds of values --------------------------------------------------------------------

struct KindCase {
  const char* label;
  // Has to write to the key "v" in the namespace "kinds", because that is the key the test fills
  // beforehand and reads back.
  std::function<void(IqelKeyValueStore&)> write;
  Variant expected;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.label; }

class KeyValueKindTest : public KeyValueTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(KeyValueKindTest, AValueComesBackAsTheKindItWasStoredAs) {
  ComPtr<TqelCommandKeyValue> store = Store(*pool_);
  // A value of another kind first: what it left in its column must not come back.
  store->SetString("kinds", "v", "older text", 0);
  GetParam().write(*store);
  EXPECT_EQ(Get(*store, "kinds", "v"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KeyValueKindTest,
    ::testing::Values(
        KindCase{"Integer", [](IqelKeyValueStore& s) { s.SetInteger("kinds", "v", 42, 0); },
                 Variant(int32_t{42})},
        KindCase{"Boolean", [](IqelKeyValueStore& s) { s.SetBoolean("kinds", "v", true, 0); },
                 Variant(true)},
        KindCase{"False", [](IqelKeyValueStore& s) { s.SetBoolean("kinds", "v", false, 0); },
                 Variant(false)},
        KindCase{"Date", [](IqelKeyValueStore& s) { s.SetDateTime("kinds", "v", 45000.25, 0); },
                 Variant::Date(45000.25)},
        KindCase{"Text", [](IqelKeyValueStore& s) { s.SetString("kinds", "v", "abc", 0); },
                 Variant("abc")},
        KindCase{"LongText",
                 [](IqelKeyValueStore& s) {
                   // The temporary string lives until the end of this statement, so the pointer
                   // from c_str() is good for the call and no longer.
                   s.SetString("kinds", "v", std::string(101, 'L').c_str(), 0);
                 },
                 Variant(std::string(101, 'L'))}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.label); });

// --- Streams ------------------------------------------------------------------------------

// Every byte value, zero bytes among them, over more than one 64 KiB blob segment.
std::string AllBytes(size_t length) {
  std::string bytes(length, '\0');
  // 7 has no factor in common with 256, so each block of 256 bytes holds every value once. The i /
  // 256 term shifts each block by one against the block before: index 0 gives 0, index 1 gives 7
  // and index 256 gives 1.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

ComPtr<IStream> StreamOf(const std::string& bytes) {
  auto memory = std::make_unique<TMemoryStream>();
  // An empty text writes nothing and yields a stream of length zero, which the empty-stream test
  // needs.
  if (!bytes.empty()) memory->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return StreamToIStream(std::move(memory));
}

// The bytes of a stream value; a failure when the value holds no stream.
std::string BytesOf(const Variant& value) {
  ComPtr<IStream> stream = QueryAs<IStream>(value.AsInterface(), IID_IStream);
  if (!stream) {
    // ADD_FAILURE records the failure and goes on, as a function returning a value needs; FAIL
    // works only in void functions. The record also matters for the empty-stream test, where the
    // "" returned below would otherwise pass for a stream without bytes.
    ADD_FAILURE() << "no stream came back (type " << static_cast<int>(value.Type()) << ")";
    return {};
  }
  return IStreamToString(stream.Get());
}

TEST_F(KeyValueTest, AStreamIsKeptInTheBlobColumnAndComesBackByteForByte) {
  // 200000 bytes are more than three segments of 65536, which make 196608, so the value has to be
  // put together from at least four.
  for (const size_t length : {size_t{1}, size_t{300}, size_t{200000}}) {
    SCOPED_TRACE(length);
    const std::string bytes = AllBytes(length);
    const std::string name = "s" + std::to_string(length);
    {
      ComPtr<TqelCommandKeyValue> store = Store(*pool_);
      // A text first: the stream replaces it whole.
      store->SetString("streams", name.c_str(), "older text", 0);
      ComPtr<IStream> stream = StreamOf(bytes);
      // For the one-byte stream, position 5 even lies past the end.
      stream->Seek(5, 0);  // the whole stream is kept, wherever it stands
      store->SetStream("streams", name.c_str(), stream.Get(), 0);
      EXPECT_EQ(BytesOf(Get(*store, "streams", name.c_str())), bytes);
    }
    pool_->Commit();
    EXPECT_EQ(ScalarA("select octet_length(value_blob) from qelsys_key_values where name = '" +
                      name + "'"),
              std::to_string(length));
    // The row held "older text" before. A null here shows that writing the stream cleared the text
    // column instead of leaving both filled.
    EXPECT_EQ(ScalarA("select count(*) from qelsys_key_values where name = '" + name +
                      "' and value_string is null"),
              "1");
    // From the database once the cache file is gone, and the same again from the file.
    for (const std::string& file : CacheFiles()) fs::remove(cache_ / file);
    pool_->StartTransaction();
    {
      // A new store in a new transaction, so nothing an earlier store remembered can answer the
      // read.
      ComPtr<TqelCommandKeyValue> store = Store(*pool_);
      EXPECT_EQ(BytesOf(Get(*store, "streams", name.c_str())), bytes);
      // The first read came from the database and made the file again. The read after this check
      // can then use the file, and has to give the same bytes.
      ASSERT_EQ(CacheFiles().size(), 1u);
      EXPECT_EQ(ReadFileBytes((cache_ / CacheFiles()[0]).string()), bytes);
      EXPECT_EQ(BytesOf(Get(*store, "streams", name.c_str())), bytes);
    }
    pool_->Commit();
    // The rows of earlier lengths stay in the table, but their files have to go, because the next
    // round expects to find exactly one.
    for (const std::string& file : CacheFiles()) fs::remove(cache_ / file);
    pool_->StartTransaction();
  }
}

TEST_F(KeyValueTest, AnEmptyStreamComesBackEmptyAndAnInterfaceThatIsNoStreamIsRefused) {
  ComPtr<TqelCommandKeyValue> store = Store(*pool_);
  ComPtr<IStream> empty = StreamOf("");
  store->SetStream("streams", "empty", empty.Get(), 0);
  // An empty stream is still a value: it comes back as a stream with no bytes, not as an
  // unassigned variant.
  EXPECT_EQ(BytesOf(Get(*store, "streams", "empty")), "");
  try {
    // The store itself serves as an object that offers IUnknown but no IStream.
    store->SetStream("streams", "other", static_cast<IUnknown*>(store.Get()), 0);
    ADD_FAILURE() << "an interface that is no stream was stored";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Data type not supported");
  }
  // The refusal comes before anything is written, so no row is left without a value.
  EXPECT_FALSE(store->KeyExists("streams", "other"));
}

TEST_F(KeyValueTest, ALongTextReplacedByAShortOneLeavesNoBlobBehind) {
  {
    ComPtr<TqelCommandKeyValue> store = Store(*pool_);
    store->SetString("kinds", "v", std::string(150, 'z').c_str(), 0);
    store->SetString("kinds", "v", "short", 0);
    EXPECT_EQ(Get(*store, "kinds", "v"), Variant("short"));
  }
  pool_->Commit();
  // The test writes a single row. A count of 1 means that its blob was cleared, while 0 would mean
  // that the 150 characters are still stored beside "short".
  EXPECT_EQ(ScalarA("select count(*) from qelsys_key_values where value_blob is null"), "1");
}

TEST_F(KeyValueTest, AValueOfAnotherKindIsRefusedAndAHeldLockIsReleased) {
  ComPtr<TqelCommandKeyValue> store = Store(*pool_);
  // EXPECT_THROW compares only the type of the exception, so the message is checked inside and the
  // exception passed on. A null stream is refused in the same words as an unsupported type.
  EXPECT_THROW(
      {
        try {
          store->SetStream("kinds", "s", nullptr, 0);
        } catch (const Exception& e) {
          EXPECT_EQ(e.Message(), "Data type not supported");
          throw;
        }
      },
      Exception);
  VarData value;
  store->GetValueAndLock("kinds", "s", value.Out());
  // A plain floating-point number is not among the kinds the store takes. The write fails while
  // the key is locked, and the failure has to free the key; otherwise other connections would go
  // on waiting for it.
  EXPECT_THROW(store->WriteValue("kinds", "s", Variant(1.5), 0), Exception);
  EXPECT_FALSE(store->Locked());
}

TEST_F(KeyValueTest, AMissingKeyIsUnassigned) {
  ComPtr<TqelCommandKeyValue> store = Store(*pool_);
  EXPECT_TRUE(Get(*store, "none", "here").IsEmpty());
  EXPECT_FALSE(store->KeyExists("none", "here"));
}

// --- Expiry -----------------------------------------------------------------------------

TEST_F(KeyValueTest, AValueExpiresOnceMoreWholeSecondsThanItsTimeoutHavePassed) {
  ComPtr<TqelCommandKeyValue> store = Store(*pool_);
  // The clock is set before the first write, so the write and the reads measure by the same time.
  store->SetClock(Clock());
  store->SetInteger("session", "token", 9, 10);
  // The age now equals the timeout, and the value still counts. Expiry starts above it, at 11
  // seconds.
  seconds_ = 10;
  EXPECT_EQ(Get(*store, "session", "token"), Variant(int32_t{9}));
  seconds_ = 11;
  EXPECT_TRUE(Get(*store, "session", "token").IsEmpty());
  // An expired value is hidden from reads, but its row stays and KeyExists still finds it.
  EXPECT_TRUE(store->KeyExists("session", "token"));
  // A new write starts a new lifetime.
  store->SetInteger("session", "token", 10, 10);
  // The second write was made at second 11, so the value is 9 seconds old. Counted from the first
  // write it would be 20 and expired.
  seconds_ = 20;
  EXPECT_EQ(Get(*store, "session", "token"), Variant(int32_t{10}));
}

TEST_F(KeyValueTest, WithoutAClockAgesAreTheDatabasesOwn) {
  ComPtr<TqelCommandKeyValue> store = Store(*pool_);
  store->SetInteger("session", "fresh", 1, 3600);
  EXPECT_EQ(Get(*store, "session", "fresh"), Variant(int32_t{1}));
  // Written an hour and a minute ago by the database's clock.
  RunOn("update qelsys_key_values set datecreated = dateadd(-3660 second to current_timestamp)");
  // The row is now 3660 seconds old against a timeout of 3600. The update ran in the store's own
  // transaction, so the store sees it without a commit.
  EXPECT_TRUE(Get(*store, "session", "fresh").IsEmpty());
}

TEST_F(KeyValueTest, CountKeysCountsWhatHasNotOutlivedItsTimeout) {
  ComPtr<TqelCommandKeyValue> store = Store(*pool_);
  store->SetInteger("count", "a", 1, 0);
  store->SetInteger("count", "b", 2, 3600);
  store->SetInteger("count", "c", 3, 10);
  store->SetInteger("other", "d", 4, 0);
  EXPECT_EQ(store->CountKeys("count"), 3);
  // The count goes by dateupdate, while the read in the test above reacts to datecreated.
  RunOn("update qelsys_key_values set dateupdate = dateadd(-60 second to current_timestamp)");
  // At an age of 60 seconds "a" has no timeout and "b" has 3600, so both count; "c" with 10 does
  // not. The key "d" is in another namespace.
  EXPECT_EQ(store->CountKeys("count"), 2);
  // Clearing is locked work. With the rows committed it does not meet them as the call's own
  // pending changes, a case that has a test of its own further down.
  pool_->Commit();
  pool_->StartTransaction();
  store->ClearNamespace("count");
  EXPECT_EQ(store->CountKeys("count"), 0);
  EXPECT_EQ(store->CountKeys("other"), 1);
}

// --- Counters ---------------------------------------------------------------------------

TEST_F(KeyValueTest, IncrementOnAMissingKeyAsksForAStartValueUnderTheLock) {
  ComPtr<TqelCommandKeyValue> store = Store(*pool_);
  int32_t value = -1;
  // True asks the caller for a start value: nothing was counted, value is set to 0 and the key
  // stays locked until the caller writes. False means that the count is done and no lock is left.
  EXPECT_TRUE(store->Increment("hits", "page", &value, 1));
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(store->Locked());
  store->SetInteger("hits", "page", 10, 0);
  EXPECT_FALSE(store->Locked());
  EXPECT_FALSE(store->Increment("hits", "page", &value, 1));
  EXPECT_EQ(value, 11);
  EXPECT_FALSE(store->Increment("hits", "page", &value, -5));
  EXPECT_EQ(value, 6);
  EXPECT_FALSE(store->Locked());
  // Written under the lock: committed at once.
  EXPECT_EQ(ScalarA("select value_numeric from qelsys_key_values"), "6");
}

TEST_F(KeyValueTest, IncrementOnAnExpiredKeyStartsANewPeriod) {
  ComPtr<TqelCommandKeyValue> store = Store(*pool_);
  store->SetClock(Clock());
  int32_t value = -1;
  ASSERT_TRUE(store->Increment("rate", "ip", &value, 1));
  store->SetInteger("rate", "ip", 50, 10);
  seconds_ = 5;
  // 50 + 1 = 51, and the lifetime still runs from the write at second 0.
  EXPECT_FALSE(store->Increment("rate", "ip", &value, 1));
  EXPECT_EQ(value, 51);
  // The start value is 12 seconds old and its timeout is 10. Had the increment at second 5 renewed
  // the lifetime, the key would be 7 seconds old and still be counted on.
  seconds_ = 12;
  EXPECT_TRUE(store->Increment("rate", "ip", &value, 1));
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(store->Locked());
  store->SetInteger("rate", "ip", 1, 10);
  // The new period began at second 12, so the key is 8 seconds old and 1 becomes 2.
  seconds_ = 20;
  EXPECT_FALSE(store->Increment("rate", "ip", &value, 1));
  EXPECT_EQ(value, 2);
}

TEST_F(KeyValueTest, IncrementOnAKeyWithoutANumberAsksForAStartValue) {
  ComPtr<TqelCommandKeyValue> store = Store(*pool_);
  store->SetString("hits", "name", "text", 0);
  int32_t value = -1;
  EXPECT_TRUE(store->Increment("hits", "name", &value, 1));
  // The answer was true, so the lock is still held. No start value is written here, and the lock
  // is ended explicitly instead.
  store->ReleaseKeyLock(false);
}

// The stored value is 5 and the amount taken off is 2. A right guess of 5 leaves 3; a wrong guess
// of 4 leaves the 5 untouched.
struct SubtractCase {
  int32_t expected;
  bool done;
  int32_t left;
};

std::string SubtractText(const SubtractCase& c) {
  return "expected_" + std::to_string(c.expected) + (c.done ? "_subtracted" : "_refused");
}

void PrintTo(const SubtractCase& c, std::ostream* os) { *os << SubtractText(c); }

class CompareAndSubtractTest : public KeyValueTest,
                               public ::testing::WithParamInterface<SubtractCase> {};

TEST_P(CompareAndSubtractTest, SubtractsOnlyFromTheExpectedValue) {
  ComPtr<TqelCommandKeyValue> store = Store(*pool_);
  store->SetInteger("stock", "pens", 5, 0);
  pool_->Commit();  // the comparison runs under the key's lock, beside the call's transaction
  pool_->StartTransaction();
  EXPECT_EQ(store->CompareAndSubtract("stock", "pens", GetParam().expected, 2), GetParam().done);
  // The key is unlocked after a refusal as well as after a subtraction, so callers never release
  // it themselves.
  EXPECT_FALSE(store->Locked());
  EXPECT_EQ(Get(*store, "stock", "pens"), Variant(GetParam().left));
}

INSTANTIATE_TEST_SUITE_P(Cases, CompareAndSubtractTest,
                         ::testing::Values(SubtractCase{5, true, 3}, SubtractCase{4, false, 5}),
                         [](const auto& info) { return SubtractText(info.param); });

TEST_F(KeyValueTest, CompareAndSubtractOnAMissingKeyChangesNothing) {
  ComPtr<TqelCommandKeyValue> store = Store(*pool_);
  // The expected value is 0 on purpose: a missing key does not count as zero, and no row with -1
  // is made.
  EXPECT_FALSE(store->CompareAndSubtract("stock", "none", 0, 1));
  EXPECT_FALSE(store->KeyExists("stock", "none"));
}

// --- Locks ------------------------------------------------------------------------------

TEST_F(KeyValueTest, LockingTwiceAndReleasingWithoutALockAreRefused) {
  ComPtr<TqelCommandKeyValue> store = Store(*pool_);
  VarData value;
  store->GetValueAndLock("locks", "k", value.Out());
  try {
    // A store holds one lock at a time. Asking again is refused at once instead of waiting on
    // itself, and the first lock stays in force.
    store->GetValueAndLock("locks", "k", value.Out());
    ADD_FAILURE() << "a second lock was taken";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Key value is ALREADY locked");
  }
  EXPECT_TRUE(store->Locked());
  store->ReleaseKeyLock(true);
  try {
    store->ReleaseKeyLock(true);
    ADD_FAILURE() << "a lock that was not held was released";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Key value is NOT locked");
  }
}

TEST_F(KeyValueTest, TwoConnectionsContendingForOneKeyTakeTurns) {
  ComPtr<TqelCommandKeyValue> first = Store(*pool_);
  VarData value;
  // The key has no row yet, so the lock cannot depend on one being there.
  first->GetValueAndLock("shared", "k", value.Out());
  EXPECT_TRUE(ToVariant(value.Raw()).IsEmpty());

  ComPtr<IqelDataPool> other = NewContext();
  std::atomic<bool> got{false};
  // The future is declared after other and got, which the thread uses by reference. Its destructor
  // waits for the thread, so both outlive the work even when an assertion leaves the test early.
  auto second = std::async(std::launch::async, [&] {
    ComPtr<TqelCommandKeyValue> store = Store(*other);
    VarData seen;
    store->GetValueAndLock("shared", "k", seen.Out());
    got = true;
    store->ReleaseKeyLock(true);
    return ToVariant(seen.Raw());
  });
  // Gives the second thread time to reach the lock. A slow machine cannot make the check below
  // fail, because got is also false when the thread has not started.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(got.load());
  first->SetInteger("shared", "k", 7, 0);  // commits and unlocks
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  // The waiting read has to return the 7 committed while it waited, although its context called
  // StartTransaction before that.
  EXPECT_EQ(second.get(), Variant(int32_t{7}));
}

TEST_F(KeyValueTest, ConcurrentIncrementsFromSeveralConnectionsAreNeverLost) {
  {
    ComPtr<TqelCommandKeyValue> store = Store(*pool_);
    int32_t value = 0;
    ASSERT_TRUE(store->Increment("shared", "n", &value, 1));
    // The start value is written under the lock and so is committed at once, which lets the
    // contexts of the workers see it.
    store->SetInteger("shared", "n", 0, 0);
  }
  constexpr int kThreads = 3, kEach = 5;
  std::vector<std::future<std::vector<int32_t>>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [this] {
      ComPtr<IqelDataPool> context = NewContext();
      ComPtr<TqelCommandKeyValue> store = Store(*context);
      std::vector<int32_t> seen;
      for (int i = 0; i < kEach; ++i) {
        int32_t value = 0;
        // A true answer would mean a missing number. It is left out of the list, and the total
        // below then comes up short.
        if (!store->Increment("shared", "n", &value, 1)) seen.push_back(value);
      }
      return seen;
    }));
  }
  std::set<int32_t> all;
  for (auto& worker : workers) {
    ASSERT_EQ(worker.wait_for(120s), std::future_status::ready);
    // Two connections that read the same old value would both report the same new one, so a lost
    // increment shows up as a duplicate.
    for (int32_t v : worker.get()) EXPECT_TRUE(all.insert(v).second) << v << " twice";
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  // 3 threads with 5 increments each give 15 different numbers, and the highest is 15, so they are
  // exactly 1 to 15.
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

// --- Read-or-lock -----------------------------------------------------------------------

TEST_F(KeyValueTest, GetValueOrLockComputesAMissingValueOnceAndRemembersTexts) {
  ComPtr<TqelCommandKeyValue> store = Store(*pool_);
  VarData value;
  // True means that there was no value, and that this caller holds the lock and is to compute one.
  // A hit returns false, fills the value and takes no lock.
  EXPECT_TRUE(store->GetValueOrLock("cache", "menu", value.Out()));
  EXPECT_TRUE(store->Locked());
  store->SetString("cache", "menu", "computed", 0);
  EXPECT_FALSE(store->Locked());

  ComPtr<IqelDataPool> other = NewContext();
  ComPtr<TqelCommandKeyValue> reader = Store(*other);
  EXPECT_FALSE(reader->GetValueOrLock("cache", "menu", value.Out()));
  EXPECT_EQ(ToVariant(value.Raw()), Variant("computed"));
  // The second read in the same call is answered from what the first one read.
  RunOnOther(*other, "delete from qelsys_key_values");
  // The delete ran in the reader's own transaction, so the row is gone for it as well and only the
  // remembered text can give this answer.
  EXPECT_FALSE(reader->GetValueOrLock("cache", "menu", value.Out()));
  EXPECT_EQ(ToVariant(value.Raw()), Variant("computed"));
  EXPECT_FALSE(reader->Locked());
  // A write through the store replaces what the call remembered.
  reader->SetString("cache", "menu", "new", 0);
  other->Commit();
  other->StartTransaction();
  EXPECT_FALSE(reader->GetValueOrLock("cache", "menu", value.Out()));
  EXPECT_EQ(ToVariant(value.Raw()), Variant("new"));
}

TEST_F(KeyValueTest, AStoreReleasedWhileHoldingALockRollsItBackAndFreesTheKey) {
  {
    ComPtr<TqelCommandKeyValue> store = Store(*pool_);
    VarData value;
    // Nothing is written or released here. The end of the block drops the store while it still
    // holds the lock.
    EXPECT_TRUE(store->GetValueOrLock("cache", "k", value.Out()));
  }
  ComPtr<IqelDataPool> other = NewContext();
  auto locked = std::async(std::launch::async, [&] {
    ComPtr<TqelCommandKeyValue> store = Store(*other);
    VarData value;
    store->GetValueAndLock("cache", "k", value.Out());
    store->ReleaseKeyLock(true);
    return true;
  });
  // Were the key still locked, the second context would be waiting in GetValueAndLock and this
  // would run out.
  ASSERT_EQ(locked.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(locked.get());
}

// --- Locks and the call's transaction ------------------------------------------------------

// A named lock, a locking read and a locked write leave nothing of the call's own work to
// be committed by a rollback: only the locked write, which commits at once by design, stays.
TEST_F(KeyValueTest, ARollbackUndoesTheCallsWorkWhateverLocksAndLockedWritesItMade) {
  ComPtr<IUnknown> unknown;
  pool_->Mutex("A", unknown.Receive());
  ComPtr<IqelNamedLock> lock = QueryAs<IqelNamedLock>(unknown.Get(), IID_IqelNamedLock);
  lock->Lock();
  {
    ComPtr<TqelCommandKeyValue> store = Store(*pool_);
    VarData value;
    store->GetValueAndLock("ns", "k", value.Out());
    store->SetInteger("ns", "k", 5, 0);
  }
  RunOn("insert into items values(1, 'undone')");
  // Changes the 5 to 6 in the call's own transaction, after the locked write has committed the 5
  // apart from it. The rollback takes back the 6 and leaves the 5.
  RunOn("update qelsys_key_values set value_numeric = 6");
  pool_->Rollback();
  lock.Reset();
  EXPECT_EQ(ScalarA("select count(*) from items"), "0");
  EXPECT_EQ(ScalarA("select value_numeric from qelsys_key_values"), "5");
  // The lock ended with the transaction.
  ComPtr<IqelDataPool> other = NewContext();
  other->Mutex("A", unknown.Receive());
  ComPtr<IqelNamedLock> again = QueryAs<IqelNamedLock>(unknown.Get(), IID_IqelNamedLock);
  auto taken = std::async(std::launch::async, [&] { again->Lock(); });
  ASSERT_EQ(taken.wait_for(30s), std::future_status::ready);
  // get() passes on an exception from the thread, so a Lock that failed instead of waiting is
  // noticed too.
  taken.get();
  again.Reset();
}

// Runs the work on another thread; when it has not ended in 30 s it waits on a lock,
// which the context's cancellation then breaks.
void ExpectPrompt(IqelDataPool& pool, const std::function<void()>& work) {
  auto done = std::async(std::launch::async, work);
  if (done.wait_for(30s) != std::future_status::ready) {
    pool.Cancel();
    // The work uses the caller's variables by reference, so the helper may not return before the
    // thread has ended. FAIL then leaves only this helper, and the calling test goes on.
    done.wait();
    FAIL() << "the locked operation waited on the call's own row";
  }
  // Rethrows in the test what the work threw.
  done.get();
}

// Locked operations on a key the call itself changed, not yet committed, are answered in
// the call's own transaction instead of waiting on its own row; they end with the call.
TEST_F(KeyValueTest, LockedWorkOnAKeyTheCallChangedRunsInTheCallsTransaction) {
  ComPtr<TqelCommandKeyValue> store = Store(*pool_);
  store->SetInteger("own", "k", 1, 0);
  store->SetInteger("own", "gone", 1, 0);
  store->SetInteger("wide", "x", 1, 0);
  ExpectPrompt(*pool_, [&] {
    VarData value;
    store->GetValueAndLock("own", "k", value.Out());
    EXPECT_EQ(ToVariant(value.Raw()), Variant(int32_t{1}));
    store->SetInteger("own", "k", 2, 0);
    int32_t counted = 0;
    EXPECT_FALSE(store->Increment("own", "k", &counted, 1));
    EXPECT_EQ(counted, 3);
    // The key goes from 1 to 2 by the locked write, to 3 by the increment and back to 2 here,
    // which is the value checked after the commit.
    EXPECT_TRUE(store->CompareAndSubtract("own", "k", 3, 1));
    store->DeleteKey("own", "gone");
    store->ClearNamespace("wide");
  });
  EXPECT_FALSE(store->Locked());
  EXPECT_EQ(ScalarA("select count(*) from qelsys_key_values"), "0");  // nothing committed yet
  pool_->Commit();
  EXPECT_EQ(ScalarA("select namespace || ':' || name || '=' || value_numeric "
                    "from qelsys_key_values"),
            "own:k=2");
}

// The other order: a lock taken first, the call's own unlocked write to the same key on
// another store next, then the locked write.
TEST_F(KeyValueTest, ALockedWriteAfterTheCallChangedTheKeyElsewhereDoesNotWaitOnIt) {
  ComPtr<TqelCommandKeyValue> locking = Store(*pool_);
  ComPtr<TqelCommandKeyValue> plain = Store(*pool_);
  VarData value;
  EXPECT_TRUE(locking->GetValueOrLock("late", "k", value.Out()));
  plain->SetInteger("late", "k", 1, 0);
  // The row written by the other store is still uncommitted. A locked write in a transaction of
  // its own would wait for it, while the call that could commit it waits here.
  ExpectPrompt(*pool_, [&] { locking->SetInteger("late", "k", 2, 0); });
  pool_->Rollback();
  // The locked write joined the call's transaction and went with it. With no pending change on the
  // key it would have been committed at once and stayed.
  EXPECT_EQ(ScalarA("select count(*) from qelsys_key_values"), "0");
}

}  // namespace
}  // namespace qel::test
