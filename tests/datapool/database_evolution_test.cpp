// Schema evolution around a stand-in patcher on real databases: where the dictionary file
// is looked for, the listeners' notifications in their order with their arguments, the
// pooled connections closed before a full evolution and marked for cleaning after one of
// tables, the end told also when the patcher fails, and the translation cache cleared.
#include "datapool/database_evolution.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "datapool/data_pool_fixture.h"
#include "foundation/field_type_map.h"
#include "script/table_fields.h"

namespace qel::test {
namespace {

void TouchEvolutionFile(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "dictionary\n";
}

TEST(DictionaryLookUpTest, ProgramFolderThenItsDbdicThenTheSearchPath) {
  ScratchFolder scratch;
  const auto program = scratch.Path() / "program";
  const auto first = scratch.Path() / "first";
  const auto second = scratch.Path() / "second";
  std::filesystem::create_directories(program);
  const std::vector<std::string> path{first.string(), second.string()};
  const std::string folder = program.string() + "/";
  EXPECT_EQ(FindDictionaryFile("SALES", folder, path), "");
  TouchEvolutionFile(second / "SALES.dbd");
  EXPECT_EQ(FindDictionaryFile("SALES", folder, path), (second / "SALES.dbd").string());
  TouchEvolutionFile(first / "SALES.dbd");
  EXPECT_EQ(FindDictionaryFile("SALES", folder, path), (first / "SALES.dbd").string());
  TouchEvolutionFile(program / "dbdic" / "SALES.dbd");
  EXPECT_EQ(FindDictionaryFile("SALES", folder, path), folder + "dbdic/SALES.dbd");
  TouchEvolutionFile(program / "SALES.dbd");
  EXPECT_EQ(FindDictionaryFile("SALES", folder, path), folder + "SALES.dbd");
  EXPECT_EQ(FindDictionaryFile("OTHER", folder, path), "");
}

// An alias names a file: one that would leave the folders is refused.
TEST(DictionaryLookUpTest, AnAliasThatIsNoPlainNameIsRefused) {
  for (const char* alias : {"", "..", "../etc/x", "a/b", "a\\b", "c:x"}) {
    EXPECT_THROW(FindDictionaryFile(alias, "/tmp/", {}), Exception) << alias;
  }
}

TEST(FieldTypeHookTest, MapsTypeLettersThroughTheHook) {
  EXPECT_EQ(MapFieldType('A', 20, 0), static_cast<int32_t>(FieldTypeOfLetter('A', 20, 0)));
  EXPECT_EQ(MapFieldType('N', 8, 2), static_cast<int32_t>(FieldTypeOfLetter('N', 8, 2)));
  EXPECT_EQ(MapFieldType('D', 0, 0), static_cast<int32_t>(FieldTypeOfLetter('D', 0, 0)));
}

// Writes down what it is told, in order; may refuse a full evolution.
class RecordingEvolveListener final : public INotifyDataPoolEvolve {
 public:
  RecordingEvolveListener(std::string name, std::vector<std::string>& notes)
      : name_(std::move(name)), notes_(notes) {}
  void BeforeEvolve(const std::string& alias, bool full) override {
    notes_.push_back(name_ + ".before(" + alias + "," + (full ? "true" : "false") + ")");
    if (refuse) throw Exception(name_ + " refuses");
  }
  void AfterEvolve(const std::string& alias) override {
    notes_.push_back(name_ + ".after(" + alias + ")");
  }
  bool refuse = false;

 private:
  std::string name_;
  std::vector<std::string>& notes_;
};

class DatabaseEvolutionTest : public DataPoolTest {
 protected:
  void SetUp() override {
    DataPoolTest::SetUp();
    // The dictionaries of this test live in a folder of the search path of its own.
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    dictionaries_ = scratch_.Path() / "dictionaries";
    std::filesystem::create_directories(dictionaries_);
    ::setenv("PATH", (dictionaries_.string() + ":" + old_path_).c_str(), 1);
    pool_ = TqelDataPool::Create(nullptr, nullptr, 0);
    AddEvolveListener(&first_);
    AddEvolveListener(&second_);
    SetDatabasePatcherMaker([this](const TqelPatcherRequest& request) {
      return std::make_unique<StandInPatcher>(*this, request);
    });
  }
  void TearDown() override {
    SetDatabasePatcherMaker(nullptr);
    RemoveEvolveListener(&second_);
    RemoveEvolveListener(&first_);
    pool_.Reset();
    ::setenv("PATH", old_path_.c_str(), 1);
    DataPoolTest::TearDown();
  }

  // Notes what it was made for and how many connections the alias had when it ran.
  class StandInPatcher final : public TqelDatabasePatcher {
   public:
    StandInPatcher(DatabaseEvolutionTest& test, TqelPatcherRequest request)
        : test_(test), request_(std::move(request)) {}
    void Run() override {
      TqelPooledConnectionFactory* factory = TqelFactoryPool::Instance().Find(request_.alias);
      test_.notes_.push_back("patch(" + request_.alias + "," + request_.table + ") connections=" +
                             std::to_string(factory ? factory->Count() : 0));
      test_.patched_file_ = request_.dictionary_path;
      test_.patcher_pool_ = request_.pool;
      if (test_.patcher_fails_) throw Exception("patch failed");
    }

   private:
    DatabaseEvolutionTest& test_;
    TqelPatcherRequest request_;
  };

  void WriteDictionary() { TouchEvolutionFile(dictionaries_ / (alias_a_ + ".dbd")); }
  // A pooled connection of alias A, idle once the context committed.
  TqelConnectionItem* PoolAConnection() {
    pool_->StartTransaction();
    TqelConnectionItem* item = static_cast<TqelCustomDataPool&>(*pool_).GetConnection(alias_a_);
    TqelFactoryPool::Instance().Release(item);
    pool_->Commit();
    return item;
  }

  std::filesystem::path dictionaries_;
  std::string old_path_;
  ComPtr<IqelDataPool> pool_;
  std::vector<std::string> notes_;
  RecordingEvolveListener first_{"first", notes_};
  RecordingEvolveListener second_{"second", notes_};
  bool patcher_fails_ = false;
  std::string patched_file_;
  IqelDataPool* patcher_pool_ = nullptr;
};

TEST_F(DatabaseEvolutionTest, AnAliasWithoutDictionaryEvolvesNothingAndTellsNoOne) {
  const uint64_t generation = TableFieldsGeneration();
  EXPECT_NO_THROW(pool_->EvolveDatabase(alias_a_.c_str(), ""));
  EXPECT_NO_THROW(pool_->EvolveDatabase(alias_a_.c_str(), "ITEMS"));
  EXPECT_TRUE(notes_.empty());
  EXPECT_GT(TableFieldsGeneration(), generation);
}

TEST_F(DatabaseEvolutionTest, AFullEvolutionClosesThePoolBetweenBeforeAndPatch) {
  WriteDictionary();
  PoolAConnection();
  ASSERT_EQ(TqelFactoryPool::Instance().Find(alias_a_)->Count(), 1u);
  const uint64_t generation = TableFieldsGeneration();
  pool_->EvolveDatabase(alias_a_.c_str(), "");
  const std::string& a = alias_a_;
  EXPECT_EQ(notes_, (std::vector<std::string>{"first.before(" + a + ",true)",
                                              "second.before(" + a + ",true)",
                                              "patch(" + a + ",) connections=0",
                                              "first.after(" + a + ")", "second.after(" + a + ")"}));
  EXPECT_EQ(patched_file_, (dictionaries_ / (a + ".dbd")).string());
  // The patcher works in a context of its own, never in the request's.
  EXPECT_NE(patcher_pool_, nullptr);
  EXPECT_NE(patcher_pool_, pool_.Get());
  EXPECT_GT(TableFieldsGeneration(), generation);
  // The pool goes on serving the alias.
  EXPECT_EQ(ScalarA("select count(*) from items"), "0");
  pool_->StartTransaction();
  TqelConnectionItem* again = static_cast<TqelCustomDataPool&>(*pool_).GetConnection(alias_a_);
  Run(again, "insert into items values(1, 'a')");
  TqelFactoryPool::Instance().Release(again);
  pool_->Commit();
  EXPECT_EQ(ScalarA("select count(*) from items"), "1");
}

// Tables evolve without a pause: only the end is told; the pooled connections stay and
// are cleaned before their next use.
TEST_F(DatabaseEvolutionTest, AnEvolutionOfTablesTellsOnlyTheEndAndMarksConnections) {
  WriteDictionary();
  for (const char* table : {"ITEMS", "ALL_TABLES"}) {
    SCOPED_TRACE(table);
    notes_.clear();
    TqelConnectionItem* item = PoolAConnection();
    item->NeedsCleaning = false;
    pool_->EvolveDatabase(alias_a_.c_str(), table);
    const std::string& a = alias_a_;
    EXPECT_EQ(notes_, (std::vector<std::string>{"patch(" + a + "," + table + ") connections=1",
                                                "first.after(" + a + ")",
                                                "second.after(" + a + ")"}));
    EXPECT_TRUE(item->NeedsCleaning);
  }
}

TEST_F(DatabaseEvolutionTest, AFailingPatcherStillTellsTheEnd) {
  WriteDictionary();
  patcher_fails_ = true;
  for (const char* table : {"", "ITEMS"}) {
    SCOPED_TRACE(table);
    notes_.clear();
    const uint64_t generation = TableFieldsGeneration();
    try {
      pool_->EvolveDatabase(alias_a_.c_str(), table);
      ADD_FAILURE() << "the patcher's failure was swallowed";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "patch failed");
    }
    ASSERT_GE(notes_.size(), 2u);
    EXPECT_EQ(notes_[notes_.size() - 2], "first.after(" + alias_a_ + ")");
    EXPECT_EQ(notes_.back(), "second.after(" + alias_a_ + ")");
    EXPECT_GT(TableFieldsGeneration(), generation);
  }
}

// A listener that refuses ends the evolution before the patcher; those told before it
// hear the end, the rest hear nothing.
TEST_F(DatabaseEvolutionTest, AListenerThatRefusesStopsTheEvolution) {
  WriteDictionary();
  second_.refuse = true;
  EXPECT_THROW(pool_->EvolveDatabase(alias_a_.c_str(), ""), Exception);
  const std::string& a = alias_a_;
  EXPECT_EQ(notes_, (std::vector<std::string>{"first.before(" + a + ",true)",
                                              "second.before(" + a + ",true)",
                                              "first.after(" + a + ")"}));
}

// Listeners are told outside the registry's lock: one may add or remove listeners (as a
// server that drains and stops does) without a deadlock.
TEST_F(DatabaseEvolutionTest, AListenerMayChangeTheRegistryWhileItIsTold) {
  WriteDictionary();
  struct SelfRemovingListener final : INotifyDataPoolEvolve {
    void BeforeEvolve(const std::string&, bool) override { RemoveEvolveListener(this); }
    void AfterEvolve(const std::string&) override { ++after; }
    int after = 0;
  } leaving;
  AddEvolveListener(&leaving);
  pool_->EvolveDatabase(alias_a_.c_str(), "");
  EXPECT_EQ(leaving.after, 1);  // told by the list taken at the start
  notes_.clear();
  pool_->EvolveDatabase(alias_a_.c_str(), "");
  EXPECT_EQ(leaving.after, 1);
  EXPECT_EQ(notes_.size(), 5u);
}

// Without a patcher, an alias with a dictionary fails clearly, telling no one and closing
// nothing.
TEST_F(DatabaseEvolutionTest, AContextThatServesACallerDoesNotStartAnEvolution) {
  WriteDictionary();
  // Any caller object marks the context as one that serves a method's call.
  ComPtr<IqelDataPool> caller = TqelDataPool::Create(nullptr, nullptr, 0);
  pool_->SetCaller(caller.Get());
  EXPECT_THROW(pool_->EvolveDatabase(alias_a_.c_str(), ""), Exception);
  EXPECT_TRUE(notes_.empty());
  EXPECT_TRUE(patched_file_.empty());
}

TEST_F(DatabaseEvolutionTest, WithoutPatcherTheEvolutionFailsClearly) {
  WriteDictionary();
  PoolAConnection();
  SetDatabasePatcherMaker(nullptr);
  try {
    pool_->EvolveDatabase(alias_a_.c_str(), "");
    ADD_FAILURE() << "no failure";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Schema evolution is not available in this broker");
  }
  EXPECT_TRUE(notes_.empty());
  EXPECT_EQ(TqelFactoryPool::Instance().Find(alias_a_)->Count(), 1u);
}

}  // namespace
}  // namespace qel::test
