// A call's transaction end to end: the real broker over two embedded databases (aliases
// "road" and "side"), with change logging on, calling a library of script methods made by
// qelmklib. Each database records its own commits through a commit trigger (the moment of
// the commit, then a pause of 50 ms, so that two commits of one call are told apart by
// their moments), and refuses the commit of a transaction that wrote an item tagged
// "refuse-commit". The tests check the order in which one call's databases commit, that a
// failure anywhere in a call (also inside a nested call) leaves nothing behind, and that
// the change log holds exactly what was committed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/sample_fixture.h"

namespace qel::test {
namespace {

constexpr char kSchema[] = R"(-- Items, and the commits of transactions that wrote them.
create table ITEMS (
  ID integer not null primary key,
  N integer,
  TAG varchar(40)
);
create table COMMITS (
  TX bigint not null,
  COMMITTED_AT timestamp not null
);
create exception COMMIT_REFUSED 'Commit refused by the database';
commit;
create trigger ITEMS_WRITTEN for ITEMS after insert or update or delete as begin rdb$set_context('USER_TRANSACTION', 'ITEMS_WRITTEN', '1'); if (inserting and new.TAG = 'refuse-commit') then rdb$set_context('USER_TRANSACTION', 'REFUSE_COMMIT', '1'); end;
create trigger RECORD_COMMIT on transaction commit as declare until_at timestamp; begin if (rdb$get_context('USER_TRANSACTION', 'ITEMS_WRITTEN') = '1') then begin if (rdb$get_context('USER_TRANSACTION', 'REFUSE_COMMIT') = '1') then exception COMMIT_REFUSED; insert into COMMITS (TX, COMMITTED_AT) values (current_transaction, cast('NOW' as timestamp)); until_at = dateadd(50 millisecond to cast('NOW' as timestamp)); while (cast('NOW' as timestamp) < until_at) do until_at = until_at; end end;
commit;
)";

// object.method -> source (see contract/library_source.h).
const std::vector<std::pair<std::string, std::string>> kMethods = {
    {"items.put", R"(@param ID N
@param N N
@param TAG A40
insert into ITEMS (ID, N, TAG) values (:ID, :N, :TAG)
)"},
    {"items.put_checked", R"(@param ID N
@param N N
@param TAG A40
insert into ITEMS (ID, N, TAG) values (:ID, :N, :TAG);
select #CHECK(N, N < 0, 'Refused by the callee') from ITEMS where ID = :ID
)"},
    {"items.remove", R"(@param ID N
delete from ITEMS where ID = :ID
)"},
    // Its own data source first (the call names it), then "road" through a nested call;
    // a negative N fails the call after both writes.
    {"items.both", R"(@param ID N
@param N N
@param TAG_FIRST A40
@param TAG_ROAD A40
insert into ITEMS (ID, N, TAG) values (:ID, :N, :TAG_FIRST);
#CALL road:road.items.put(ID = :ID, N = :N, TAG = :TAG_ROAD);
select #CHECK(N, N < 0, 'Refused after both writes') from ITEMS where ID = :ID
)"},
    // The same the other way round: its own data source, then "side".
    {"items.both_side", R"(@param ID N
@param N N
insert into ITEMS (ID, N, TAG) values (:ID, :N, 'first');
#CALL side:road.items.put(ID = :ID, N = :N, TAG = 'side')
)"},
    // A write, a nested call that writes and may fail, then the caller's own check.
    {"items.outer", R"(@param ID N
@param N N
@param INNER_ID N
@param INNER_N N
insert into ITEMS (ID, N, TAG) values (:ID, :N, 'outer');
#CALL road.items.put_checked(ID = :INNER_ID, N = :INNER_N, TAG = 'inner');
select #CHECK(N, N < 0, 'Refused by the caller') from ITEMS where ID = :ID
)"},
    // The same nested call, its failure trapped.
    {"items.outer_trapping", R"(@param ID N
@param INNER_ID N
@param INNER_N N
insert into ITEMS (ID, N, TAG) values (:ID, 0, 'outer');
#CALL road.items.put_checked(ID = :INNER_ID, N = :INNER_N, TAG = 'inner') #NOERROR()
)"},
    {"items.list", R"(@field ID N
@field N N
@field TAG A40
select ID, N, TAG from ITEMS order by ID
)"},
    {"commits.last", R"(@field TX N
@field MOMENT A30
select first 1 TX, cast(COMMITTED_AT as varchar(30)) as MOMENT from COMMITS order by COMMITTED_AT desc
)"},
};

class TransactionRoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = new ScriptBroker(
        "log_level=1\nmulti_process_mode=1\nanonymous_methods=road.*\n\n[NSULIB]\nRangeStart=1000\nRangeEnd=2000000000\n"
        "RangeMax=2\n");
    const std::string folder = broker_->Folder().Path();
    testing::WriteFile(folder + "/road.sql", kSchema);
    made_ = broker_->MakeDatabase("data/road.fdb", folder + "/road.sql") &&
            broker_->MakeDatabase("data/side.fdb", folder + "/road.sql");
    broker_->WriteDataSources({{"road", "data/road.fdb"}, {"side", "data/side.fdb"}});
    fs::create_directories(folder + "/source");
    for (const auto& [name, text] : kMethods)
      testing::WriteFile(folder + "/source/" + name + ".script", text);
    const std::string make = std::string("'") + QEL_MKLIB_PROGRAM + "' '" + folder +
                             "/road.qel' '" + folder + "/source' >/dev/null";
    made_ = made_ && std::system(make.c_str()) == 0;
    broker_->Start();
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(made_);
    ASSERT_TRUE(broker_->Started()) << broker_->Folder().Stderr();
  }

  static CallOutcome Call(const std::string& method, const std::vector<std::string>& arguments = {}) {
    return broker_->Call(method, arguments);
  }

  // ID -> TAG of the items of one data source.
  static std::map<int, std::string> Items(const std::string& alias) {
    const CallOutcome listed = Call(alias + ":road.items.list");
    EXPECT_EQ(listed.exit_code, 0) << listed.error;
    std::map<int, std::string> items;
    for (const auto& row : listed.rows) items[std::stoi(row.at("ID"))] = row.at("TAG");
    return items;
  }

  // The moment of the data source's last commit that wrote items, and its transaction.
  static std::pair<std::string, std::string> LastCommit(const std::string& alias) {
    const CallOutcome last = Call(alias + ":road.commits.last");
    EXPECT_EQ(last.exit_code, 0) << last.error;
    if (last.rows.empty()) return {};
    return {last.rows[0].at("MOMENT"), last.rows[0].at("TX")};
  }

  // Keys no other test uses.
  static int NextId() { return next_id_ += 10; }

  static ScriptBroker* broker_;
  static bool made_;
  static int next_id_;
};
ScriptBroker* TransactionRoadTest::broker_ = nullptr;
bool TransactionRoadTest::made_ = false;
int TransactionRoadTest::next_id_ = 0;

std::string Arg(const std::string& name, int value) { return name + "=" + std::to_string(value); }

TEST_F(TransactionRoadTest, TwoDataSourcesCommitInTheOrderOfTheirFirstUse) {
  const int id = NextId();
  const CallOutcome both =
      Call("side:road.items.both", {Arg("ID", id), "N=1", "TAG_FIRST=side", "TAG_ROAD=road"});
  ASSERT_EQ(both.exit_code, 0) << both.error;
  EXPECT_EQ(Items("side")[id], "side");
  EXPECT_EQ(Items("road")[id], "road");
  const auto side = LastCommit("side");
  const auto road = LastCommit("road");
  ASSERT_FALSE(side.first.empty());
  ASSERT_FALSE(road.first.empty());
  // "side" was used first (the call names it), so it commits first.
  EXPECT_LT(side.first, road.first);

  // Used the other way round, the order turns round with it.
  const int again = NextId();
  const CallOutcome reversed = Call("road.items.both_side", {Arg("ID", again), "N=1"});
  ASSERT_EQ(reversed.exit_code, 0) << reversed.error;
  EXPECT_EQ(Items("road")[again], "first");
  EXPECT_EQ(Items("side")[again], "side");
  const auto road_again = LastCommit("road");
  const auto side_again = LastCommit("side");
  EXPECT_NE(road_again, road);
  EXPECT_NE(side_again, side);
  EXPECT_LT(road_again.first, side_again.first);
}

// A call that writes on "side", then on "road", and fails in one of three places.
struct TwoSourceFailure {
  const char* name;
  int n;
  const char* tag_side;
  const char* tag_road;
  const char* message;
  bool side_kept;  // "side" committed before "road" refused its commit
};

void PrintTo(const TwoSourceFailure& failure, std::ostream* out) { *out << failure.name; }

class TwoSourceFailureTest : public TransactionRoadTest,
                             public ::testing::WithParamInterface<TwoSourceFailure> {};

TEST_P(TwoSourceFailureTest, LeavesOnlyWhatCommittedBeforeTheFailure) {
  const TwoSourceFailure& failure = GetParam();
  const int id = NextId();
  const auto commits_before = std::make_pair(LastCommit("side"), LastCommit("road"));
  const CallOutcome call = Call("side:road.items.both", {Arg("ID", id), Arg("N", failure.n),
                                                         std::string("TAG_FIRST=") + failure.tag_side,
                                                         std::string("TAG_ROAD=") + failure.tag_road});
  EXPECT_NE(call.exit_code, 0);
  EXPECT_NE(call.error.find(failure.message), std::string::npos) << call.error;
  // A client must not take a call whose work is partly committed for undone.
  EXPECT_EQ(call.error.find("Part of the call's work is committed: side committed before the "
                            "commit of road failed") != std::string::npos,
            failure.side_kept)
      << call.error;
  EXPECT_EQ(Items("side").count(id), failure.side_kept ? 1u : 0u);
  EXPECT_EQ(Items("road").count(id), 0u);
  EXPECT_EQ(LastCommit("road"), commits_before.second);
  if (!failure.side_kept) {
    EXPECT_EQ(LastCommit("side"), commits_before.first);
  }
  // The broker goes on serving both data sources.
  const int next = NextId();
  const CallOutcome after =
      Call("side:road.items.both", {Arg("ID", next), "N=1", "TAG_FIRST=side", "TAG_ROAD=road"});
  ASSERT_EQ(after.exit_code, 0) << after.error;
  EXPECT_EQ(Items("road").count(next), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, TwoSourceFailureTest,
    ::testing::Values(
        TwoSourceFailure{"CheckAfterBothWrites", -1, "side", "road", "Refused after both writes", false},
        TwoSourceFailure{"FirstCommitRefused", 1, "refuse-commit", "road", "Commit refused", false},
        // Without a two-phase commit the first data source has committed by then.
        TwoSourceFailure{"SecondCommitRefused", 1, "side", "refuse-commit", "Commit refused", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A caller that writes and calls a method that writes; the callee or the caller fails.
struct NestedCase {
  const char* name;
  int n;        // the caller's check fails when negative
  int inner_n;  // the callee's check fails when negative
  const char* message;
};

void PrintTo(const NestedCase& nested, std::ostream* out) { *out << nested.name; }

class NestedCallTest : public TransactionRoadTest,
                       public ::testing::WithParamInterface<NestedCase> {};

TEST_P(NestedCallTest, RolledBackWithItsCaller) {
  const NestedCase& nested = GetParam();
  const int id = NextId();
  const CallOutcome call = Call("road.items.outer", {Arg("ID", id), Arg("N", nested.n),
                                                     Arg("INNER_ID", id + 1), Arg("INNER_N", nested.inner_n)});
  const auto items = Items("road");
  if (nested.message == nullptr) {
    ASSERT_EQ(call.exit_code, 0) << call.error;
    EXPECT_EQ(items.count(id), 1u);
    EXPECT_EQ(items.count(id + 1), 1u);
    return;
  }
  EXPECT_NE(call.exit_code, 0);
  EXPECT_NE(call.error.find(nested.message), std::string::npos) << call.error;
  EXPECT_EQ(items.count(id), 0u);
  EXPECT_EQ(items.count(id + 1), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, NestedCallTest,
                         ::testing::Values(NestedCase{"BothCommit", 0, 0, nullptr},
                                           NestedCase{"CalleeFails", 0, -1, "Refused by the callee"},
                                           NestedCase{"CallerFailsAfterTheCall", -1, 0,
                                                      "Refused by the caller"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransactionRoadTest, TrappedNestedFailureUndoesTheCalleeAndTheCallerCommits) {
  const int id = NextId();
  const CallOutcome call =
      Call("road.items.outer_trapping", {Arg("ID", id), Arg("INNER_ID", id + 1), "INNER_N=-1"});
  ASSERT_EQ(call.exit_code, 0) << call.error;
  const auto items = Items("road");
  EXPECT_EQ(items.count(id), 1u);
  // The callee failed: what it wrote before its check goes with it.
  EXPECT_EQ(items.count(id + 1), 0u);
  // The trapped failure is logged.
  const auto texts = broker_->Folder().LogTexts();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
    return text.rfind("EXEC_SQL_TRAPPED_ERROR:", 0) == 0 &&
           text.find("Refused by the callee") != std::string::npos;
  }));

  const int ok = NextId();
  const CallOutcome fine =
      Call("road.items.outer_trapping", {Arg("ID", ok), Arg("INNER_ID", ok + 1), "INNER_N=0"});
  ASSERT_EQ(fine.exit_code, 0) << fine.error;
  const auto after = Items("road");
  EXPECT_EQ(after.count(ok), 1u);
  EXPECT_EQ(after.count(ok + 1), 1u);
}

// (data source, kind, key) of every record in the change log's day files.
std::multiset<std::tuple<std::string, char, int>> ChangeLogRecords(const std::string& folder) {
  std::multiset<std::tuple<std::string, char, int>> records;
  std::error_code ignored;
  for (const auto& day : fs::directory_iterator(fs::path(folder) / "logs", ignored)) {
    if (!day.is_directory() || day.path().filename().string().front() == '_') continue;
    for (const auto& file : fs::directory_iterator(day.path(), ignored)) {
      const std::string name = file.path().filename().string();
      if (name.size() < 10 || name.substr(name.size() - 10) != ".ITEMS.log") continue;
      const std::string source = name.substr(0, name.size() - 10);
      const std::string text = testing::ReadFile(file.path().string());
      size_t start = 0;
      for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        const size_t key = line.find(";ID=");
        if (line.size() < 3 || key == std::string::npos) continue;
        records.emplace(source, line[2], std::atoi(line.c_str() + key + 4));
      }
    }
  }
  return records;
}

TEST_F(TransactionRoadTest, ChangeLogHoldsExactlyTheCommittedChanges) {
  const std::string folder = broker_->Folder().Path();
  const auto before = ChangeLogRecords(folder);
  const int id = NextId();
  std::multiset<std::tuple<std::string, char, int>> expected = before;
  // Committed: an insert, a delete, two data sources in one call, a nested call.
  ASSERT_EQ(Call("road.items.put", {Arg("ID", id), "N=1", "TAG=logged"}).exit_code, 0);
  expected.emplace("road", 'i', id);
  ASSERT_EQ(Call("road.items.remove", {Arg("ID", id)}).exit_code, 0);
  expected.emplace("road", 'd', id);
  ASSERT_EQ(Call("side:road.items.both", {Arg("ID", id + 1), "N=1", "TAG_FIRST=a", "TAG_ROAD=b"})
                .exit_code,
            0);
  expected.emplace("side", 'i', id + 1);
  expected.emplace("road", 'i', id + 1);
  ASSERT_EQ(Call("road.items.outer", {Arg("ID", id + 2), "N=0", Arg("INNER_ID", id + 3), "INNER_N=0"})
                .exit_code,
            0);
  expected.emplace("road", 'i', id + 2);
  expected.emplace("road", 'i', id + 3);
  // Failed: a check, a commit the database refused, a failure after two data sources,
  // the second data source refusing its commit (the first one's change stays), a nested
  // call failing, a trapped nested failure (only the caller's change stays).
  EXPECT_NE(Call("road.items.put_checked", {Arg("ID", id + 4), "N=-1", "TAG=x"}).exit_code, 0);
  EXPECT_NE(Call("road.items.put", {Arg("ID", id + 5), "N=1", "TAG=refuse-commit"}).exit_code, 0);
  EXPECT_NE(Call("side:road.items.both", {Arg("ID", id + 6), "N=-1", "TAG_FIRST=a", "TAG_ROAD=b"})
                .exit_code,
            0);
  EXPECT_NE(Call("side:road.items.both",
                 {Arg("ID", id + 7), "N=1", "TAG_FIRST=a", "TAG_ROAD=refuse-commit"})
                .exit_code,
            0);
  expected.emplace("side", 'i', id + 7);
  EXPECT_NE(Call("road.items.outer", {Arg("ID", id + 8), "N=0", Arg("INNER_ID", id + 9), "INNER_N=-1"})
                .exit_code,
            0);
  const int trapped = NextId();
  ASSERT_EQ(Call("road.items.outer_trapping", {Arg("ID", trapped), Arg("INNER_ID", trapped + 1), "INNER_N=-1"})
                .exit_code,
            0);
  expected.emplace("road", 'i', trapped);
  EXPECT_EQ(ChangeLogRecords(folder), expected);
  // Nothing is left pending once the calls have answered.
  std::error_code ignored;
  EXPECT_TRUE(fs::is_empty(fs::path(folder) / "logs" / "_pending", ignored) ||
              !fs::exists(fs::path(folder) / "logs" / "_pending"));
}

}  // namespace
}  // namespace qel::test
