/*
 * Checks how data sources are read from an ini file: entries are parsed into records, table
 * substitutions come from a section for each alias, and alias sets answer whether a name is
 * configured. The tests go from bare entry text to files in a temporary folder, and then to
 * snapshots and alias sets shared between threads. The substitution snapshots and their recheck
 * interval belong to the process, so tests that use them forget the snapshots first and restore
 * the interval at the end.
 */
#include "db/data_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/descriptor_shortage.h"
#include "platform/temp_folder.h"
#include "support/descriptor_exhaustion.h"
#include "support/param_names.h"

namespace qel {
namespace {

using testing::TempFolder;
using testing::WriteFile;

// An entry and the whole record it must give, including the defaults for settings it does not
// name.
struct EntryCase {
  const char* entry;
  const char* database;
  const char* db_type;
  const char* user;
  const char* password;
  const char* code_page;
  bool cluster;
  std::vector<TOption> options;
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.entry; }

class ParseEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ParseEntryTest, FillsTheRecord) {
  const EntryCase& c = GetParam();
  // The record starts empty, so every default seen below was filled in by the parser.
  TDataSourceInfo info;
  ParseDataSourceEntry(c.entry, info);
  EXPECT_EQ(info.Database, c.database);
  EXPECT_EQ(info.DbType, c.db_type);
  EXPECT_EQ(info.User, c.user);
  EXPECT_EQ(info.Password, c.password);
  EXPECT_EQ(info.CodePage, c.code_page);
  EXPECT_EQ(info.Cluster, c.cluster);
  // Stops the test on a difference in size, because the loop indexes both lists.
  ASSERT_EQ(info.Options.size(), c.options.size());
  for (std::size_t i = 0; i < c.options.size(); ++i) {
    EXPECT_EQ(info.Options[i].Name, c.options[i].Name);
    EXPECT_EQ(info.Options[i].Value, c.options[i].Value);
  }
}

// The text before the first separating comma is the database. Known keys fill their fields, and
// others, such as mars, go to the options in their order with the name as written. CLUSTER is true
// for the word true in any case, while 1 and yes leave it false.
INSTANTIATE_TEST_SUITE_P(
    Entries, ParseEntryTest,
    ::testing::Values(
        EntryCase{"localhost:c:\\data\\main.fdb,DBTYPE=FIREBIRD,USER=ADMIN,CODEPAGE=WIN1252,"
                  "CLUSTER=true,mars=false",
                  "localhost:c:\\data\\main.fdb", "FIREBIRD", "ADMIN", "plumbtree", "WIN1252",
                  true, {{"mars", "false"}}},
        // A quoted path followed by settings loses its quotes; alone it keeps them.
        EntryCase{"\"c:\\my data\\main.fdb\",USER=ADMIN", "c:\\my data\\main.fdb", "FIREBIRD",
                  "ADMIN", "plumbtree", "none", false, {}},
        EntryCase{"\"c:\\my data\\main.fdb\"", "\"c:\\my data\\main.fdb\"", "FIREBIRD",
                  "SYSDBA", "plumbtree", "none", false, {}},
        EntryCase{"/var/lib/qel/main.fdb", "/var/lib/qel/main.fdb", "FIREBIRD", "SYSDBA",
                  "plumbtree", "none", false, {}},
        EntryCase{"/var/lib/qel/main.fdb,PASS=s3cret,CODEPAGE=UTF8", "/var/lib/qel/main.fdb",
                  "FIREBIRD", "SYSDBA", "s3cret", "UTF8", false, {}},
        // Keys in any case; the value keeps its own.
        EntryCase{"sales,dbtype=mssql,user=sa", "sales", "mssql", "sa", "plumbtree", "none",
                  false, {}},
        EntryCase{"db,CLUSTER=TRUE", "db", "FIREBIRD", "SYSDBA", "plumbtree", "none", true, {}},
        EntryCase{"db,CLUSTER=1", "db", "FIREBIRD", "SYSDBA", "plumbtree", "none", false, {}},
        EntryCase{"db,CLUSTER=yes", "db", "FIREBIRD", "SYSDBA", "plumbtree", "none", false, {}},
        // A repeated key: the last wins; repeated options are all kept.
        EntryCase{"db,USER=first,USER=second", "db", "FIREBIRD", "second", "plumbtree", "none",
                  false, {}},
        EntryCase{"db,opt=1,opt=2,SHADOW=copy", "db", "FIREBIRD", "SYSDBA", "plumbtree", "none",
                  false, {{"opt", "1"}, {"opt", "2"}}},
        // A quoted value may hold the separators.
        EntryCase{"db,PASS='a,b=c'", "db", "FIREBIRD", "SYSDBA", "a,b=c", "none", false, {}},
        // An unquoted value is all of it up to the next ",", even where it starts with digits.
        EntryCase{"db,PASS=12ab,USER=x", "db", "FIREBIRD", "x", "12ab", "none", false, {}},
        EntryCase{"db,PASS=9.5e", "db", "FIREBIRD", "SYSDBA", "9.5e", "none", false, {}},
        EntryCase{"", "", "FIREBIRD", "SYSDBA", "plumbtree", "none", false, {}}),
    test::NameBy(&EntryCase::entry));

TEST(DataSourceEntry, KeepsPresetFieldsAndResetsOptions) {
  TDataSourceInfo info;
  // A default or a preset value gives way only to a setting the entry names. Cluster and the
  // options differ: they are reset by each parse, so nothing stale is left in a record used again.
  info.User = "_";
  info.Cluster = true;
  info.Options.push_back({"stale", "1"});
  ParseDataSourceEntry("db,SHADOW=mirror", info);
  EXPECT_EQ(info.User, "_");
  EXPECT_EQ(info.Shadow, "mirror");
  EXPECT_FALSE(info.Cluster);
  EXPECT_TRUE(info.Options.empty());
}

TEST(DataSourceEntry, OptionLookUpIgnoresCaseAndAnswersTheFirst) {
  TDataSourceInfo info;
  ParseDataSourceEntry("db,MARS=yes,mars=no", info);
  // Both spellings are kept as options, and the look-up takes the first match, so MARS=yes hides
  // mars=no. The third argument is the answer for an option that is absent.
  EXPECT_EQ(GetDataSourceOption(info, "mars", "d"), "yes");
  EXPECT_EQ(GetDataSourceOption(info, "cache_queries", "d"), "d");
}

class DataSourceFileTest : public ::testing::Test {
 protected:
  // Writes to the same path each time, so a second call replaces the file. The snapshot tests rely
  // on this to change a file already read.
  std::string Store(const std::string& text) {
    const std::string file = folder_ / "qeldatasources.ini";
    WriteFile(file, text);
    return file;
  }
  TempFolder folder_;
};

TEST_F(DataSourceFileTest, ReadsAliasesFromTheFile) {
  const std::string file = Store(
      "[DataSources]\n"
      "main=\"/srv/my data/main.fdb\"\n"
      "quoted=\"/srv/q.fdb\",USER=ADMIN\n"
      "remote=srv01@1433:sales,DBTYPE=MSSQL\n"
      "plain=sales\n");
  TDataSourceInfo info;
  // Case does not matter in the alias. This entry is a quoted path alone, so the quotes stay,
  // unlike in the next one, where a setting follows.
  GetDataSourceInfoFromFile(file, "MAIN", info);
  EXPECT_EQ(info.Database, "\"/srv/my data/main.fdb\"");

  // The record is emptied between look-ups, since a parse keeps fields that are already set, such
  // as the user.
  info = {};
  GetDataSourceInfoFromFile(file, "quoted", info);
  EXPECT_EQ(info.Database, "/srv/q.fdb");
  EXPECT_EQ(info.User, "ADMIN");

  info = {};
  // Splits the database at the colon: "srv01@1433:sales" gives the server with its port and the
  // name "sales". An entry without a colon, as plain below, leaves both fields empty.
  GetDataSourceInfoWithServerFromFile(file, "remote", info);
  EXPECT_EQ(info.Server, "srv01@1433");
  EXPECT_EQ(info.DatabaseName, "sales");
  EXPECT_EQ(info.DbType, "MSSQL");

  info = {};
  GetDataSourceInfoWithServerFromFile(file, "plain", info);
  EXPECT_EQ(info.Database, "sales");
  EXPECT_EQ(info.Server, "");
  EXPECT_EQ(info.DatabaseName, "");
}

TEST_F(DataSourceFileTest, AbsentAndEmptyAliases) {
  const std::string file = Store("[DataSources]\nmain=db\n");
  TDataSourceInfo info;
  info.Database = "untouched";
  // An empty alias returns before anything is parsed, so the record keeps its database and does
  // not even get the default type.
  GetDataSourceInfoFromFile(file, "", info);
  EXPECT_EQ(info.Database, "untouched");
  EXPECT_EQ(info.DbType, "");

  info = {};
  // An unknown alias is treated as an empty entry: no database, but all the defaults. A file that
  // does not exist gives the same, without an exception.
  GetDataSourceInfoFromFile(file, "nosuch", info);
  EXPECT_EQ(info.Database, "");
  EXPECT_EQ(info.DbType, "FIREBIRD");
  EXPECT_EQ(info.User, "SYSDBA");
  EXPECT_EQ(info.CodePage, "none");

  info = {};
  GetDataSourceInfoFromFile(folder_ / "missing.ini", "main", info);
  EXPECT_EQ(info.Database, "");
  EXPECT_EQ(info.DbType, "FIREBIRD");
}

// An alias counts when it is a key of the DataSources section with a value. An empty value, a key
// of another section, a database path or a name that merely starts like an alias does not.
TEST_F(DataSourceFileTest, ConfiguredAliasesAreTheFilesOnly) {
  const std::string file = Store(
      "[DataSources]\n"
      "main=/srv/main.fdb,DBTYPE=FIREBIRD\n"
      "empty=\n"
      "[main.TableSubsts]\n"
      "T=U\n");
  const struct {
    const char* alias;
    bool configured;
  } cases[] = {{"main", true},    {"MAIN", true},   {"empty", false},
               {"main_x", false}, {"main!x", false}, {"nosuch", false},
               {"", false},       {"T", false},      {"../../etc/passwd", false},
               {"/srv/main.fdb", false}};
  for (const auto& c : cases)
    EXPECT_EQ(IsConfiguredDataSourceInFile(file, c.alias), c.configured) << c.alias;
  EXPECT_FALSE(IsConfiguredDataSourceInFile(folder_ / "missing.ini", "main"));
}

TEST_F(DataSourceFileTest, ReadsTableSubstitutionsInFileOrder) {
  const std::string file = Store(
      "[DataSources]\nmain=db\n"
      "[main.TableSubsts]\nCUSTOMERS=CLIENTS\nORDERS=ORDERS_2024\n");
  // The old line shows that the list is emptied before reading, also when the alias has no
  // section, as in the second call.
  std::vector<std::string> list{"stale"};
  ReadTableSubstitutionsFromFile(file, "MAIN", list);
  EXPECT_EQ(list, (std::vector<std::string>{"CUSTOMERS=CLIENTS", "ORDERS=ORDERS_2024"}));
  ReadTableSubstitutionsFromFile(file, "other", list);
  EXPECT_TRUE(list.empty());
}

TEST_F(DataSourceFileTest, SharedSubstitutionsFollowTheFileAtTheRecheckInterval) {
  const auto saved = TableSubstitutionsRecheckInterval();
  ForgetTableSubstitutionSnapshots();
  // With an interval of zero the file is looked at on each call.
  SetTableSubstitutionsRecheckInterval(std::chrono::milliseconds(0));
  const std::string file = Store("[main.TableSubsts]\nCUSTOMERS=CLIENTS\nORDERS=ORDERS_2024\n");

  const auto first = SharedTableSubstitutionsFromFile(file, "main");
  EXPECT_EQ(first->lines, (std::vector<std::string>{"CUSTOMERS=CLIENTS", "ORDERS=ORDERS_2024"}));
  // The text is the lines again, each ended by a line feed, the last one too.
  EXPECT_EQ(first->text, "CUSTOMERS=CLIENTS\nORDERS=ORDERS_2024\n");
  EXPECT_EQ(first->map.GetValue("customers"), "CLIENTS");
  EXPECT_EQ(first->map.GetValue("Orders"), "ORDERS_2024");
  // Lines that did not change keep the snapshot every engine already shares.
  EXPECT_EQ(SharedTableSubstitutionsFromFile(file, "main").get(), first.get());

  // Without an interval a changed file is seen at the next call.
  Store("[main.TableSubsts]\nCUSTOMERS=CLIENTS_2025\n");
  // New lines make a new snapshot. The first is left as it was, so whoever holds it goes on with a
  // consistent map.
  const auto second = SharedTableSubstitutionsFromFile(file, "main");
  EXPECT_EQ(second->map.GetValue("CUSTOMERS"), "CLIENTS_2025");
  EXPECT_FALSE(second->map.Contains("orders"));
  EXPECT_EQ(first->map.GetValue("customers"), "CLIENTS");  // a snapshot never changes

  // With an interval the snapshot is served until it is older or forgotten.
  SetTableSubstitutionsRecheckInterval(std::chrono::hours(1));
  Store("[main.TableSubsts]\nORDERS=ORDERS_2025\n");
  // The file has changed, but the snapshot is less than an hour old, so the very same object comes
  // back. Only forgetting it brings the new lines.
  EXPECT_EQ(SharedTableSubstitutionsFromFile(file, "main").get(), second.get());
  ForgetTableSubstitutionSnapshots();
  const auto third = SharedTableSubstitutionsFromFile(file, "main");
  EXPECT_EQ(third->map.GetValue("orders"), "ORDERS_2025");
  EXPECT_FALSE(third->map.Contains("customers"));

  // Another alias has a snapshot of its own.
  EXPECT_TRUE(SharedTableSubstitutionsFromFile(file, "other")->lines.empty());
  EXPECT_EQ(SharedTableSubstitutionsFromFile(file, "other")->map.Count(), 0);
  SetTableSubstitutionsRecheckInterval(saved);
}

// A thread serves again what it took last while that is current; forgetting the
// snapshots reaches what every thread keeps.
TEST_F(DataSourceFileTest, SharedSubstitutionsKeptByAThreadFollowForgetting) {
  const auto saved = TableSubstitutionsRecheckInterval();
  ForgetTableSubstitutionSnapshots();
  SetTableSubstitutionsRecheckInterval(std::chrono::hours(1));
  const std::string file = Store("[main.TableSubsts]\nCUSTOMERS=CLIENTS\n");
  // A new thread has kept nothing of its own, so its answer shows what the process shares.
  const auto on_a_thread = [&] {
    std::string value;
    std::thread([&] { value = SharedTableSubstitutionsFromFile(file, "main")->map.GetValue("customers"); })
        .join();
    return value;
  };
  // One thread asks twice: the second answer is the kept one, the file changed meanwhile.
  std::thread asker([&] {
    EXPECT_EQ(SharedTableSubstitutionsFromFile(file, "main")->map.GetValue("customers"), "CLIENTS");
    // The file changes between two calls on one thread. The second call must still give the old
    // value, and only forgetting makes the third read again.
    Store("[main.TableSubsts]\nCUSTOMERS=CLIENTS_2025\n");
    EXPECT_EQ(SharedTableSubstitutionsFromFile(file, "main")->map.GetValue("customers"), "CLIENTS");
    ForgetTableSubstitutionSnapshots();
    EXPECT_EQ(SharedTableSubstitutionsFromFile(file, "main")->map.GetValue("customers"),
              "CLIENTS_2025");
  });
  asker.join();
  EXPECT_EQ(on_a_thread(), "CLIENTS_2025");
  // Forgotten from another thread than the one that keeps it.
  const auto first = SharedTableSubstitutionsFromFile(file, "main");
  Store("[main.TableSubsts]\nCUSTOMERS=CLIENTS_LATER\n");
  EXPECT_EQ(SharedTableSubstitutionsFromFile(file, "main").get(), first.get());
  // Joined before the next call, so the forgetting is sure to have happened when this thread asks
  // again.
  std::thread([] { ForgetTableSubstitutionSnapshots(); }).join();
  EXPECT_EQ(SharedTableSubstitutionsFromFile(file, "main")->map.GetValue("customers"),
            "CLIENTS_LATER");
  SetTableSubstitutionsRecheckInterval(saved);
}

TEST_F(DataSourceFileTest, SharedSubstitutionsServeManyThreads) {
  const auto saved = TableSubstitutionsRecheckInterval();
  ForgetTableSubstitutionSnapshots();
  const std::string file = Store("[main.TableSubsts]\nCUSTOMERS=CLIENTS\n");
  // One counter for each thread, so no lock is needed; they are read after all the threads have
  // ended.
  std::vector<int> wrong(6, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Half of the threads look at the file at every call, half take the snapshot.
        SetTableSubstitutionsRecheckInterval(std::chrono::milliseconds(t % 2 == 0 ? 0 : 1000));
        const auto substs = SharedTableSubstitutionsFromFile(file, "main");
        // The file does not change here, so any other answer is an error, whichever interval was
        // in force at the moment.
        if (substs->map.GetValue("customers") != "CLIENTS") ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(6, 0));
  SetTableSubstitutionsRecheckInterval(saved);
}

// A set of aliases over a reader that counts its readings and a clock the test moves.
class ConfiguredAliasesTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;
  TConfiguredAliases::TAliases Read() {
    // Reader and counter share one lock, because a new reading may run on whichever thread asks
    // first.
    std::lock_guard guard(lock_);
    ++readings_;
    return file_;
  }
  void SetFile(TConfiguredAliases::TAliases aliases) {
    std::lock_guard guard(lock_);
    file_ = std::move(aliases);
  }
  int Readings() {
    std::lock_guard guard(lock_);
    return readings_;
  }
  TConfiguredAliases Make() {
    // Both functions hold the fixture, so a set must not outlive its test. The period is 1000 ms,
    // and time moves only when a test sets now_ms_.
    return TConfiguredAliases([this] { return Read(); }, std::chrono::milliseconds(1000),
                              [this] { return start_ + std::chrono::milliseconds(now_ms_.load()); });
  }
  // The answers of `threads` threads at once for each alias, in order.
  static std::vector<bool> AnswersOfThreads(TConfiguredAliases& aliases, int threads,
                                            const std::vector<std::string>& names) {
    // Each thread fills its own vector. Elements of a vector<bool> share bytes, so one vector
    // written by several threads would be a data race.
    std::vector<std::vector<bool>> answers(static_cast<size_t>(threads));
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        for (const std::string& name : names)
          answers[static_cast<size_t>(t)].push_back(aliases.Contains(name));
      });
    }
    for (std::thread& thread : running) thread.join();
    // Threads that ask at once must agree, so the answers of the first stand for all.
    for (const auto& mine : answers) EXPECT_EQ(mine, answers.front());
    return answers.front();
  }

  std::mutex lock_;
  // The names are held in upper case, while the tests ask in any case.
  TConfiguredAliases::TAliases file_{"MAIN", "SALES"};
  int readings_ = 0;
  const Clock::time_point start_ = Clock::now();
  std::atomic<int64_t> now_ms_{0};
};

TEST_F(ConfiguredAliasesTest, ThreadsShareOneReadingWithinThePeriodAndSeeTheNextAfterIt) {
  TConfiguredAliases aliases = Make();
  const std::vector<std::string> names{"main", "Sales", "stock", ""};
  // Makes the first reading before the threads start, at time 0. The eight threads then add none,
  // so the count stays at 1.
  EXPECT_EQ(aliases.Contains("MAIN"), true);
  EXPECT_EQ(AnswersOfThreads(aliases, 8, names), (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(Readings(), 1);

  // A change of the file is not seen before the reading is a period old, by no thread.
  SetFile({"MAIN", "STOCK"});
  // One millisecond short of the period, so the old reading still answers and STOCK is unknown.
  now_ms_ = 999;
  EXPECT_EQ(aliases.Contains("stock"), false);
  EXPECT_EQ(AnswersOfThreads(aliases, 8, names), (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(Readings(), 1);

  // Then every thread, this one too, answers from one new reading.
  now_ms_ = 1000;
  // At 1000 ms the reading is a full period old. Eight threads find it so at once, yet the file is
  // read a single time, which brings the count to 2.
  EXPECT_EQ(AnswersOfThreads(aliases, 8, names), (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(aliases.Contains("sales"), false);
  EXPECT_EQ(aliases.Contains("Stock"), true);
  EXPECT_EQ(Readings(), 2);
}

TEST_F(ConfiguredAliasesTest, TwoSetsOnOneThreadKeepTheirOwnReadings) {
  TConfiguredAliases first = Make();
  EXPECT_TRUE(first.Contains("main"));
  SetFile({"OTHER"});
  TConfiguredAliases second = Make();
  // The sets are asked in turn on one thread, so a kept reading that was not tied to its set would
  // answer for the wrong one. The clock stands still, so two readings are enough for all twelve
  // questions.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(first.Contains("main"));
    EXPECT_FALSE(first.Contains("other"));
    EXPECT_TRUE(second.Contains("other"));
    EXPECT_FALSE(second.Contains("main"));
  }
  EXPECT_EQ(Readings(), 2);
}

// Out of descriptors the file of the data sources cannot be opened, and every reader of
// it says so rather than answer an alias unknown or a data source without a database.
TEST_F(DataSourceFileTest, AProcessOutOfDescriptorsIsToldSoNotThatAnAliasIsUnknown) {
  const std::string file = Store("[DataSources]\nmain=/srv/main.fdb\n[main.TableSubsts]\nT=U\n");
  // Each reader would otherwise have a harmless answer for a file it cannot open: alias unknown,
  // default settings or an empty list. That would hide the shortage from the caller.
  const std::vector<std::pair<const char*, std::function<void()>>> readers = {
      {"configured", [&] { IsConfiguredDataSourceInFile(file, "main"); }},
      {"info", [&] {
         TDataSourceInfo info;
         GetDataSourceInfoFromFile(file, "main", info);
       }},
      {"substitutions", [&] {
         std::vector<std::string> list;
         ReadTableSubstitutionsFromFile(file, "main", list);
       }},
  };
  for (const auto& [name, read] : readers) {
    const std::string error = testing::RaisedWithoutDescriptors(read);
    EXPECT_TRUE(platform::SaysDescriptorsExhausted(error)) << name << ": " << error;
    // The message names the shortage but not the path of the file.
    EXPECT_EQ(error.find(file), std::string::npos) << name << ": " << error;
  }
  // With descriptors back the file reads as it is.
  EXPECT_TRUE(IsConfiguredDataSourceInFile(file, "main"));
  std::vector<std::string> list;
  ReadTableSubstitutionsFromFile(file, "main", list);
  EXPECT_EQ(list, std::vector<std::string>{"T=U"});
}

TEST(DataSourcesFileName, ProgramFolderThenParentThenSystemFile) {
  TempFolder root;
  const std::string program = root / "bin/";
  // The folder must exist, since the path to the parent goes through it as "bin/../".
  std::filesystem::create_directories(program);
  const std::string system_file = root / "etc/qeldatasources.ini";

  // The system file is the last resort and is returned although it does not exist.
  EXPECT_EQ(GetDataSourcesFileName(program, system_file), system_file);
  // Spelled with capitals here and in lower case further down: both spellings are found, and the
  // answer carries the one on the disk.
  WriteFile(root / "QelDataSources.ini", "[DataSources]\n");
  EXPECT_EQ(GetDataSourcesFileName(program, system_file), program + "../QelDataSources.ini");
  // Now both files exist, and the one in the program folder comes before the one in its parent.
  WriteFile(program + "qeldatasources.ini", "[DataSources]\n");
  EXPECT_EQ(GetDataSourcesFileName(program, system_file), program + "qeldatasources.ini");
}

}  // namespace
}  // namespace qel
