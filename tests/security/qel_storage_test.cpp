// The security storage over the "castelwyn.users.*" methods: what each read and write asks
// of the server, the machine-wide cache checked by checksum, pending saves sent in one call.
// The methods run in process over a table of items, as the application's library keeps them.
#include "security/qel_storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "foundation/scratch_folder.h"
#include "recordset/symbol_defs.h"
#include "recordset/symbol_defs_source.h"
#include "recordset/variant_convert.h"

namespace qel {
namespace {

// Appends one column to a definition. The column order is set by the order of the calls, and the
// methods below read fields by index, so that order matters.
void Add(TQELCustomSymbolDefs& defs, const char* name, char format, uint16_t size) {
  TQELSymbolDef& def = defs.AddSymbol(name);
  def.SetFormat(format);
  def.SetSize(size);
}

// The application's contract of its security methods.
class SecurityContract : public TSymbolDefsSource {
 public:
  // The target is cleared first, so definitions left from another method cannot mix in. The save
  // fields must stay in this order, because Invoke reads them by index 0 to 5; the other methods
  // get a single field, which Invoke takes as the key.
  void CopyInterfaceDefs(std::string_view name, bool, uint8_t, TQELCustomSymbolDefs& target) override {
    target.Clear();
    if (name == "castelwyn.users.salvagrupo") {
      Add(target, "nome", 'A', 250);
      Add(target, "DATA", 'A', 0);
      Add(target, "checksum", 'N', 10);
      Add(target, "login", 'A', 50);
      Add(target, "grupo", 'A', 250);
      Add(target, "funcionario", 'A', 20);
    } else {
      Add(target, "nome", 'A', 250);
    }
  }
};

// Filled by position in Put and in the save method, so the members must keep this order. The
// checksum is stored as it was sent, not computed from the data.
struct StoredItem {
  std::string data;
  int32_t checksum;
  std::string login, group, employee;
};

// Invoke runs the methods over a table of items and counts the calls.
class TableStorage : public TqelCustomStorage {
 public:
  // A reference, so several storages can act as separate clients of one server table. The table
  // must outlive them.
  std::map<std::string, StoredItem>& table;
  // Looking up a method with [] inserts a zero entry, so a test that checks for an empty map must
  // do so before reading any count.
  std::map<std::string, int> calls;
  std::string failing;  // a method that answers an error
  explicit TableStorage(std::map<std::string, StoredItem>& items) : table(items) {}

  // Runs the method at once instead of later, so a test can look at the answer as soon as the call
  // returns.
  int32_t InvokeAsync(const std::string& method, std::unique_ptr<TqelRecordset> params, int32_t,
                      TStorageCallEvent callback, std::shared_ptr<IAsyncToken> token) override {
    return InvokeNow(method, std::move(params), callback, std::move(token));
  }

  std::unique_ptr<TqelRecordset> Invoke(const std::string& method, TqelRecordset& params) override {
    // Counted before the failure check, so a call that answers an error is counted as well.
    ++calls[method];
    if (method == failing) throw Exception("no connection to the broker");
    auto result = std::make_unique<TqelRecordset>();
    auto defs = std::make_unique<TQELSymbolDefs>();
    params.First();
    params.SetLoadBlobs(true);
    // A null first field asks for every item, which is how a batch load fetches the whole table in
    // one call.
    const bool all = params.IsFieldNull(0);
    const std::string key = all ? "" : VarToText(params.GetFieldValue(0));
    if (method == "castelwyn.users.carregagrupo") {
      Add(*defs, "NOME", 'A', 250);
      Add(*defs, "DATA", 'A', 0);
      result->SetFieldDefs(std::move(defs));
      for (const auto& [name, item] : table) {
        if (!all && name != key) continue;
        result->AppendValues({Variant(name), Variant(item.data)});
      }
    } else if (method == "castelwyn.users.ConsultaChecksum") {
      Add(*defs, "CHECKSUM", 'N', 10);
      result->SetFieldDefs(std::move(defs));
      // An unknown key gives a result with no row, not a row with checksum 0.
      const auto found = table.find(key);
      if (found != table.end()) result->AppendValues({Variant(found->second.checksum)});
    } else if (method == "castelwyn.users.listagrupos") {
      Add(*defs, "NOME", 'A', 250);
      result->SetFieldDefs(std::move(defs));
      // Only the text before the first % is matched, with case. For "%;GROUP=sales" that text is
      // empty, so every key is returned and any narrower choice is left to the storage.
      const std::string prefix = key.substr(0, key.find('%'));
      for (const auto& [name, item] : table) {
        if (name.compare(0, prefix.size(), prefix) == 0) result->AppendValues({Variant(name)});
      }
    } else if (method == "castelwyn.users.excluirnome") {
      table.erase(key);
      result->SetFieldDefs(std::move(defs));
    } else if (method == "castelwyn.users.salvagrupo") {
      // One call may carry several rows, one per pending item, and a row replaces an item already
      // stored under its key.
      for (params.First(); !params.GetEof(); params.Next()) {
        // A null field is kept as "<null>", so a test can tell a value that was not sent from one
        // sent empty.
        auto text = [&](int32_t i) { return params.IsFieldNull(i) ? std::string("<null>") : VarToText(params.GetFieldValue(i)); };
        table[text(0)] = {text(1), VarToInteger(params.GetFieldValue(2)), text(3), text(4), text(5)};
      }
      result->SetFieldDefs(std::move(defs));
    }
    result->First();
    return result;
  }
};

class StorageTest : public ::testing::Test {
 protected:
  // Both settings are shared by the whole process and must be in place before a storage is used.
  // The scratch folder gives each test a cache that starts empty.
  void SetUp() override {
    SetSymbolDefsSource(&contract_);
    TqelCustomStorage::SetCacheFolder(folder_.Path().string());
  }
  // The contract and the folder are members of the fixture, so the shared settings must let go of
  // them before they are destroyed.
  void TearDown() override {
    SetSymbolDefsSource(nullptr);
    TqelCustomStorage::SetCacheFolder({});
  }
  // Changes only the server's table, with a checksum that fits the data. Pending rows and the
  // cache are untouched, so it acts like a save made by another client.
  void Put(const std::string& key, const std::string& data) {
    items_[key] = {data, ItemChecksum(data), "", "", ""};
  }
  // What a read through OpenStream answered: the bytes, or "error: " and the text.
  static std::string Open(TCustomStorage& storage, const std::string& key) {
    std::shared_ptr<IAsyncToken> token;
    // Stays in place if the callback does not run, which keeps a missing answer apart from an
    // empty item.
    std::string answer = "<no answer>";
    // The callback writes to locals by reference, which works because the answer arrives before
    // OpenStream returns.
    storage.OpenStream(key, false, token, 1,
                       [&](TCustomStorage& sender, const std::string& answered,
                           const std::string& error, std::unique_ptr<TCustomStorageStream>& stream) {
                         EXPECT_EQ(&sender, &storage);
                         EXPECT_EQ(answered, key);
                         if (!error.empty()) {
                           EXPECT_TRUE(stream == nullptr);
                           answer = "error: " + error;
                         } else {
                           answer = StreamBytes(*stream);
                         }
                       });
    return answer;
  }
  static std::string Read(TCustomStorage& storage, const std::string& key) {
    return StreamBytes(*storage.ReadItem(key, false, nullptr));
  }
  static void Write(TCustomStorage& storage, const std::string& key, const std::string& data,
                    const TStorageValues* values = nullptr) {
    // The write becomes pending when the stream is closed, and nothing reaches the server table
    // until ApplyUpdates.
    auto stream = storage.ReadItem(key, true, values);
    stream->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
    stream->Close();
  }

  SecurityContract contract_;
  test::ScratchFolder folder_;
  std::map<std::string, StoredItem> items_;
};

TEST_F(StorageTest, AnUnchangedItemIsReadAgainWithOnlyAChecksumCall) {
  // The explicit length keeps the zero byte; built from the literal alone, the string would end
  // after the first byte.
  Put("GROUP=root", std::string("\x01\x00\x02", 3));
  TableStorage storage(items_);
  EXPECT_EQ(Read(storage, "GROUP=root"), std::string("\x01\x00\x02", 3));
  EXPECT_EQ(storage.calls["castelwyn.users.carregagrupo"], 1);
  // With nothing cached there is nothing to confirm, so the first read goes straight to the load.
  EXPECT_EQ(storage.calls["castelwyn.users.ConsultaChecksum"], 0);
  EXPECT_TRUE(std::filesystem::exists(folder_.Path() / "users.cache"));
  {
    TableStorage second(items_);  // another storage of the process shares the cache
    EXPECT_EQ(Read(second, "GROUP=root"), std::string("\x01\x00\x02", 3));
    EXPECT_EQ(second.calls["castelwyn.users.carregagrupo"], 0);
    EXPECT_EQ(second.calls["castelwyn.users.ConsultaChecksum"], 1);
  }
  Put("GROUP=root", "changed");  // a new checksum on the server: loaded again
  EXPECT_EQ(Read(storage, "GROUP=root"), "changed");
  EXPECT_EQ(storage.calls["castelwyn.users.carregagrupo"], 2);
  EXPECT_EQ(Read(storage, "GROUP=root"), "changed");
  // Still two loads: the read after the reload was confirmed by checksum alone.
  EXPECT_EQ(storage.calls["castelwyn.users.carregagrupo"], 2);
}

TEST_F(StorageTest, OpenStreamConfirmsACachedItemByItsChecksumAndReloadsAChangedOne) {
  Put("GROUP=root", std::string("\x01\x00\x02", 3));
  TableStorage storage(items_);
  EXPECT_EQ(Open(storage, "GROUP=root"), std::string("\x01\x00\x02", 3));
  EXPECT_EQ(storage.calls["castelwyn.users.carregagrupo"], 1);
  EXPECT_EQ(Open(storage, "GROUP=root"), std::string("\x01\x00\x02", 3));
  EXPECT_EQ(storage.calls["castelwyn.users.carregagrupo"], 1);
  EXPECT_EQ(storage.calls["castelwyn.users.ConsultaChecksum"], 1);
  Put("GROUP=root", "changed");
  EXPECT_EQ(Open(storage, "GROUP=root"), "changed");
  // The second open and the open after the change each ask for the checksum once; only the latter
  // finds a difference and adds a load.
  EXPECT_EQ(storage.calls["castelwyn.users.ConsultaChecksum"], 2);
  EXPECT_EQ(storage.calls["castelwyn.users.carregagrupo"], 2);
  // The reload cached the new bytes: a plain read needs only the checksum.
  EXPECT_EQ(Read(storage, "GROUP=root"), "changed");
  EXPECT_EQ(storage.calls["castelwyn.users.carregagrupo"], 2);
  EXPECT_EQ(Open(storage, "GROUP=nowhere"), "");  // unknown: an empty item, no error
}

TEST_F(StorageTest, OpenStreamAnswersFailedCallsAsErrorsWithoutAStream) {
  Put("GROUP=root", "bytes");
  TableStorage storage(items_);
  storage.failing = "castelwyn.users.carregagrupo";
  // The exception raised by the method reaches the callback as text and does not escape
  // OpenStream.
  EXPECT_EQ(Open(storage, "GROUP=root"), "error: no connection to the broker");
  // The failed load must not be remembered as an empty item, so the next open loads the real bytes
  // and caches them.
  storage.failing.clear();
  EXPECT_EQ(Open(storage, "GROUP=root"), "bytes");
  storage.failing = "castelwyn.users.ConsultaChecksum";  // a cached item is never used unconfirmed
  EXPECT_EQ(Open(storage, "GROUP=root"), "error: no connection to the broker");
}

TEST_F(StorageTest, OpenStreamServesABatchWithoutCallsAndHonoursTheCacheSwitch) {
  Put("GROUP=a", "1");
  TableStorage storage(items_);
  storage.BeginBatchLoad();
  EXPECT_EQ(Open(storage, "GROUP=a"), "1");
  // This one call is the batch load itself; the open inside the batch adds none.
  EXPECT_EQ(storage.calls["castelwyn.users.carregagrupo"], 1);
  storage.EndBatchLoad();
  storage.SetUseCache(false);
  EXPECT_EQ(Open(storage, "GROUP=a"), "1");
  // With the cache off the item is loaded again, without asking for its checksum first.
  EXPECT_EQ(storage.calls["castelwyn.users.carregagrupo"], 2);
  EXPECT_EQ(storage.calls["castelwyn.users.ConsultaChecksum"], 0);
  storage.SetReadOnly(true);
  std::shared_ptr<IAsyncToken> token;
  // The callback can be empty because the write is refused by an exception before any answer is
  // due.
  EXPECT_THROW(storage.OpenStream("GROUP=a", true, token, 1, {}), Exception);
}

TEST_F(StorageTest, CallAnswersThroughTheCallbackAndABareStorageHasNoRoad) {
  Put("GROUP=a", "1");
  TableStorage storage(items_);
  std::string answered;
  // An empty list of names is accepted with one value, which then lands in the first field of the
  // method's parameters.
  storage.Call("castelwyn.users.ConsultaChecksum", {}, 1,
               [&](TqelRecordset& params, TqelRecordset& result, std::shared_ptr<IAsyncToken>&) {
                 answered = VarToText(params.GetFieldValue(0)) + "=" +
                            std::to_string(VarToInteger(result.GetFieldValue(0)));
               },
               nullptr, {Variant("GROUP=a")});
  EXPECT_EQ(answered, "GROUP=a=" + std::to_string(ItemChecksum("1")));
  TqelCustomStorage bare;
  try {
    bare.Call("castelwyn.users.ConsultaChecksum", {}, 1, {}, nullptr, {Variant("GROUP=a")});
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Not implemented");
  }
  // The abstract storage starts nothing for CallAsync; a storage of the system hands the
  // caller's parameters to its InvokeAsync.
  TCustomStorage abstract;
  bool called = false;
  const TStorageCallEvent mark = [&](TqelRecordset&, TqelRecordset&, std::shared_ptr<IAsyncToken>&) { called = true; };
  // Returns 0 and leaves the callback alone, so a caller cannot count on an answer from this base
  // class.
  EXPECT_EQ(abstract.CallAsync("castelwyn.users.ConsultaChecksum", std::make_unique<TqelRecordset>(), mark, nullptr), 0);
  EXPECT_FALSE(called);
  EXPECT_THROW(bare.CallAsync("castelwyn.users.ConsultaChecksum", std::make_unique<TqelRecordset>(), mark, nullptr),
               Exception);
}

TEST_F(StorageTest, ADamagedCacheFileIsAMissNotAFailure) {
  Put("GROUP=root", "bytes");
  TableStorage storage(items_);
  Read(storage, "GROUP=root");
  // Cutting one of the cache's files to 10 bytes damages it while it still exists. The next read
  // must load from the server again, hence two loads in total.
  std::filesystem::resize_file(folder_.Path() / "users.rgx", 10);
  EXPECT_EQ(Read(storage, "GROUP=root"), "bytes");
  EXPECT_EQ(storage.calls["castelwyn.users.carregagrupo"], 2);
}

TEST_F(StorageTest, WithoutTheCacheEveryReadLoadsButStillFillsIt) {
  Put("GROUP=root", "bytes");
  TableStorage storage(items_);
  storage.SetUseCache(false);
  Read(storage, "GROUP=root");
  Read(storage, "GROUP=root");
  EXPECT_EQ(storage.calls["castelwyn.users.carregagrupo"], 2);
  EXPECT_EQ(storage.calls["castelwyn.users.ConsultaChecksum"], 0);
  TableStorage cached(items_);
  Read(cached, "GROUP=root");
  // Another storage with the cache on needs no load, which shows that the uncached reads stored
  // what they fetched.
  EXPECT_EQ(cached.calls["castelwyn.users.carregagrupo"], 0);
}

TEST_F(StorageTest, AnUnknownKeyIsAnEmptyItem) {
  TableStorage storage(items_);
  EXPECT_EQ(Read(storage, "GROUP=nowhere"), "");
}

TEST_F(StorageTest, WritesArePendingUntilAppliedAndReadFromThePendingRows) {
  TableStorage storage(items_);
  Write(storage, "GROUP=root", "first");
  // A second write to the same key replaces the pending row, so only "second" is read back and
  // sent.
  Write(storage, "GROUP=root", "second");
  // These values travel beside the bytes and end up in the login, grupo and funcionario fields of
  // the saved row.
  const TStorageValues values{{"LOGIN", "ana"}, {"GROUP", "sales"}, {"FUNCIONARIO", "17"}};
  Write(storage, "user=ana", "record", &values);
  auto cancelled = storage.ReadItem("GROUP=cancelled", true, nullptr);
  cancelled->WriteBuffer("x", 1);
  cancelled->Cancel();
  // Closing after Cancel must leave no pending row. The table later holds two items, not three.
  cancelled->Close();
  EXPECT_TRUE(storage.HasPendingUpdates());
  EXPECT_EQ(Read(storage, "GROUP=root"), "second");
  EXPECT_TRUE(storage.calls.empty());  // no call for a pending item
  storage.ApplyUpdates();
  // Both pending items went out as rows of one call.
  EXPECT_EQ(storage.calls["castelwyn.users.salvagrupo"], 1);
  EXPECT_FALSE(storage.HasPendingUpdates());
  ASSERT_EQ(items_.size(), 2u);
  EXPECT_EQ(items_["GROUP=root"].data, "second");
  EXPECT_EQ(items_["GROUP=root"].checksum, ItemChecksum("second"));
  // This write gave no values, so the field was sent as null and not as an empty string.
  EXPECT_EQ(items_["GROUP=root"].login, "<null>");
  EXPECT_EQ(items_["user=ana"].login, "ana");
  EXPECT_EQ(items_["user=ana"].group, "sales");
  EXPECT_EQ(items_["user=ana"].employee, "17");
  // The cache already holds what was written: the next read needs only the checksum.
  TableStorage reader(items_);
  EXPECT_EQ(Read(reader, "GROUP=root"), "second");
  EXPECT_EQ(reader.calls["castelwyn.users.carregagrupo"], 0);
}

TEST_F(StorageTest, ReadOnlyStoragesRefuseWriteStreams) {
  TableStorage storage(items_);
  storage.SetReadOnly(true);
  try {
    // The refusal comes when the stream is asked for, before any bytes are written.
    storage.ReadItem("GROUP=root", true, nullptr);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Can not create a write stream on a ReadOnly storage");
  }
}

TEST_F(StorageTest, ListsPendingKeysFirstAndServerKeysOnce) {
  Put("USER=ana;GROUP=sales", "a");
  Put("USER=bob;GROUP=sales", "b");
  TableStorage storage(items_);
  // This key exists both as a pending row and on the server, and must be listed once. The next
  // write has another group in its key, so the pattern must leave it out.
  Write(storage, "USER=ana;GROUP=sales", "a2");
  Write(storage, "USER=eve;GROUP=other", "e");
  const std::vector<std::string> keys = storage.ListItems("%;GROUP=sales");
  EXPECT_EQ(keys, (std::vector<std::string>{"USER=ana;GROUP=sales", "USER=bob;GROUP=sales"}));
}

TEST_F(StorageTest, BatchLoadsServeReadsWithoutCalls) {
  Put("GROUP=a", "1");
  Put("GROUP=b", "2");
  TableStorage storage(items_);
  // Returns the number of items loaded, here both rows of the table.
  EXPECT_EQ(storage.BeginBatchLoad(), 2);
  EXPECT_EQ(Read(storage, "GROUP=b"), "2");
  EXPECT_EQ(Read(storage, "GROUP=a"), "1");
  EXPECT_EQ(storage.calls["castelwyn.users.carregagrupo"], 1);
  storage.EndBatchLoad();
  // Asked after the batch has ended, this must still give the checksum held for the item.
  EXPECT_EQ(storage.GetChecksum("GROUP=a"), ItemChecksum("1"));
  // The deletion reaches the server table at once, without ApplyUpdates.
  storage.DeleteItem("GROUP=a");
  EXPECT_EQ(items_.count("GROUP=a"), 0u);
}

TEST_F(StorageTest, ParameterNamesAndValuesMustMatch) {
  TableStorage storage(items_);
  try {
    // One name against two values cannot be paired, so the call is refused with its own message.
    storage.CallRecordset("castelwyn.users.carregagrupo", {"nome"}, {Variant("a"), Variant("b")});
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Parameter list and names don't match");
  }
  TqelCustomStorage bare;
  EXPECT_THROW(bare.GetChecksum("x"), Exception);  // no way to the broker: "Not implemented"
}

}  // namespace
}  // namespace qel
