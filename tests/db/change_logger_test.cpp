// The change logger: which records each kind of statement gives, and how its records
// follow the connection's transaction to the day files.
#include "db/change_logger.h"

#include <filesystem>

#include "db/change_log_fixture.h"
#include "db/memory_connection.h"
#include "db/params.h"
#include "foundation/ansi.h"
#include "support/param_names.h"

namespace qel::test {
namespace {

using qel::testing::TMemoryDatabase;
using qel::testing::TMemoryConnection;
using qel::testing::TMemoryRows;

// The columns every record line starts with, for a statement of the given kind with the
// transaction 42, origins 11 and 22, at the fixture's clock.
std::string KeyHead(char kind, int sequence) {
  // The fixture's clock stands at 7:05:09.876 and the time column holds hundredths, cut off and
  // not rounded, so it reads 07050987. KeyHead('d', 1) is then "01d", the time, "0000000042",
  // "0000001", "00" and the two origins at 11 digits each.
  return std::string("01") + kind + "07050987" + "0000000042" + PadNumber(sequence, 7) + "00" +
         "00000000011" + "00000000022";
}
std::string StatementHead(char kind, int sequence) {
  // The same widths as in KeyHead, but eight blanks stand in the time column, so the columns after
  // it keep their places.
  return std::string("01") + kind + "        " + "0000000042" + PadNumber(sequence, 7) + "00" +
         "00000000011" + "00000000022";
}

// Logs statements over a memory database, then commits and compares the bytes of the day file. The
// database and the key cache outlive a single test, so SetUp empties both before it connects.
class ChangeLoggerTest : public ChangeLogFixture {
 protected:
  void SetUp() override {
    // The base goes first: it sets the log folder and the clock and opens the files that a later
    // commit writes to.
    ChangeLogFixture::SetUp();
    TMemoryDatabase::Instance().Reset();
    ClearChangeKeyCache();
    // Each inner list is one unique index with its fields. The logger finds the key of a table
    // here, so a test that logs on another table enters its index before the first Log.
    TMemoryDatabase::Instance().unique_indexes["T"] = {{"ID"}};
    connection_ = ComPtr<IqelConnection>(new TMemoryConnection("SALES", 0));
    logger_.SetConnection(connection_.Get());
    logger_.StartTransaction();
  }

  // Parameters by name, type and value.
  ComPtr<TqelParams> Params(std::vector<std::tuple<std::string, TFieldType, Variant>> items) {
    // The caller must hold the returned pointer while the raw one is in use. A temporary will do,
    // as in the composite key test, because it lives to the end of the whole call expression.
    ComPtr<TqelParams> params = TqelParams::Create(std::make_unique<TParams>());
    for (auto& [name, type, value] : items) {
      TParam& param = params->Params().Add(name, type);
      param.value = value;
      param.bound = true;
    }
    return params;
  }

  void Log(const std::string& sql, IqelBaseFields* params = nullptr, uint8_t flags = 0,
           const std::string& source = "SALES") {
    // 42, 11 and 22 are the transaction and origins that KeyHead and StatementHead expect. The
    // sequence number is not passed in: the logger counts it.
    logger_.LogStatement(42, 11, flags, params, sql, source, 0, 22);
  }

  // The lines the day file of a table holds after a commit.
  std::string Committed(const std::string& table = "T", const std::string& source = "SALES") {
    // Records reach the day file with the commit, so this call ends the transaction as well and
    // stands last in a test. For table T it reads 20240309/SALES.T.log under the log folder.
    logger_.Commit();
    return Read(logs_ + "20240309/" + source + "." + table + ".log");
  }

  ComPtr<IqelConnection> connection_;
  // Declared after connection_, so it is destroyed first, while the connection it was given still
  // exists.
  TChangeLogger logger_;
};

TEST_F(ChangeLoggerTest, DeleteByKeyParameterWritesOneKeyRecord) {
  auto params = Params({{"ID", TFieldType::kInteger, Variant(int32_t{7})}});
  Log("delete from T where ID = :ID", params.Get());
  EXPECT_EQ(Committed(), KeyHead('d', 0) + ";ID=7\r\n");
}

TEST_F(ChangeLoggerTest, DeleteByOtherFieldWritesTheStatement) {
  // NAME is not in T's unique index, so the condition yields no key value and the statement itself
  // is recorded.
  Log("delete from T where NAME = 'x'");
  EXPECT_EQ(Committed(), StatementHead('d', 0) + ";<SQL> delete from T where NAME = 'x' <SQLP>\r\n");
}

TEST_F(ChangeLoggerTest, UnwritableParameterFallsBackToTheKeysOfTheRows) {
  TMemoryDatabase& db = TMemoryDatabase::Instance();
  // The rows are stored under the exact text of the select, which pins how the logger builds it:
  // the key fields of the table, then the where clause of the statement unchanged.
  db.selects["select ID from T where FLAG = :F"] = TMemoryRows{{TFieldType::kInteger}, {{3}, {4}}};
  db.select_params["select ID from T where FLAG = :F"] = {"F"};
  auto params = Params({{"F", TFieldType::kBoolean, Variant(true)}});
  // A boolean has no written form in a statement record, so the keys are selected instead. Each
  // row gives a record of its own: 3 with sequence 0 and 4 with sequence 1.
  Log("delete from T where FLAG = :F", params.Get());
  EXPECT_EQ(Committed(), KeyHead('d', 0) + ";ID=3\r\n" + KeyHead('d', 1) + ";ID=4\r\n");
  ASSERT_EQ(db.bound.size(), 1u);  // the statement's parameter went into the select
  // The name alone is compared, which leaves open how the memory database spells a true value.
  EXPECT_EQ(db.bound[0].substr(0, 2), "F=");
}

TEST_F(ChangeLoggerTest, UpdateDropsTheTablePrefixOfTheKey) {
  // T.ID has to match the key field ID, and the record carries the bare field name.
  Log("update T set A = 1 where T.ID = 5");
  EXPECT_EQ(Committed(), KeyHead('u', 0) + ";ID=5\r\n");
}

TEST_F(ChangeLoggerTest, UpdateWithoutWhere) {
  Log("update T set A = 1");
  // Entered after the first update, which is written as a statement for lack of a where clause.
  // With kSelectKeys the second one takes its keys from this select; 5000000000 does not fit 32
  // bits and must come through whole.
  TMemoryDatabase::Instance().selects["select ID from T"] =
      TMemoryRows{{TFieldType::kLargeint}, {{5000000000LL}}};
  Log("update T set A = 3", nullptr, TChangeLogger::kSelectKeys);
  EXPECT_EQ(Committed(), StatementHead('u', 0) + ";<SQL> update T set A = 1 <SQLP>\r\n" +
                             KeyHead('u', 1) + ";ID=5000000000\r\n");
}

TEST_F(ChangeLoggerTest, OnlyEqualityGivesKeyValues) {
  // A range may cover many rows, and two equalities on one key field contradict each other.
  // Neither names one row, so both deletes fall back to the statement record.
  Log("delete from T where ID > 5");
  Log("delete from T where ID = 5 AND ID = 6");
  EXPECT_EQ(Committed(), StatementHead('d', 0) + ";<SQL> delete from T where ID > 5 <SQLP>\r\n" +
                             StatementHead('d', 1) +
                             ";<SQL> delete from T where ID = 5 AND ID = 6 <SQLP>\r\n");
}

TEST_F(ChangeLoggerTest, CompositeKeyFromEqualitiesJoinedByAnd) {
  // The record follows the field order of the index, ORD before LINE, although the where clause
  // has them the other way round. One value comes from a 64-bit parameter, the other from a
  // literal.
  TMemoryDatabase::Instance().unique_indexes["L"] = {{"ORD", "LINE"}};
  Log("delete from L where LINE = 2 and ORD = :O",
      Params({{"O", TFieldType::kLargeint, Variant(int64_t{9000000000LL})}}).Get());
  EXPECT_EQ(Committed("L"), KeyHead('d', 0) + ";ORD=9000000000;LINE=2\r\n");
}

TEST_F(ChangeLoggerTest, SingleFieldUniqueIndexIsTheKey) {
  // The index of one field is chosen although the one of two fields stands before it.
  TMemoryDatabase::Instance().unique_indexes["P"] = {{"A", "B"}, {"CODE"}};
  TChangeKeyList keys;
  Log("delete from P where CODE = 1");
  logger_.GetKeys("P", keys);
  // GetKeys answers with field names and empty values, for it describes the table and not a row.
  EXPECT_EQ(keys, (TChangeKeyList{{"CODE", ""}}));
}

TEST_F(ChangeLoggerTest, InsertTakesKeysFromTheValueListByColumn) {
  auto params = Params({{"ID", TFieldType::kInteger, Variant(int32_t{12})},
                        {"A", TFieldType::kString, Variant("a")}});
  // Each key value is found by the position of ID in the column list, first here and second in the
  // next two. A function call in the list counts as one place, and ": ID" with a blank is still
  // the parameter ID.
  Log("insert into T (ID, A) values (:ID, :A)", params.Get());
  Log("insert into T (A, ID) values ('z', 13)");
  Log("insert into T (A, ID) values (upper('z'), : ID)", params.Get());
  EXPECT_EQ(Committed(), KeyHead('i', 0) + ";ID=12\r\n" + KeyHead('i', 1) + ";ID=13\r\n" +
                             KeyHead('i', 2) + ";ID=12\r\n");
}

// A statement and what must follow the head of its key record.
struct SignCase {
  const char* sql;
  const char* rest;
};

// googletest finds this by argument-dependent look-up and shows the statement of a failed case
// instead of raw bytes.
void PrintTo(const SignCase& c, std::ostream* os) { *os << c.sql; }

class SignedKeyTest : public ChangeLoggerTest, public ::testing::WithParamInterface<SignCase> {};

// However a negative key is written, the record names that row and no other.
TEST_P(SignedKeyTest, KeepsTheSignOfTheKey) {
  // The first letter of the statement, d, u or i, is also the kind column of its record.
  const char kind = GetParam().sql[0];
  auto params = Params({{"ID", TFieldType::kInteger, Variant(int32_t{12})}});
  Log(GetParam().sql, params.Get());
  EXPECT_EQ(Committed(), KeyHead(kind, 0) + GetParam().rest + "\r\n") << GetParam().sql;
}

// Signs are worked out before the value is written: "- - 8" gives 8, "+ 8" gives 8, and "- :ID"
// with the parameter at 12 gives -12. A blank between sign and number makes no difference.
INSTANTIATE_TEST_SUITE_P(
    Written, SignedKeyTest,
    ::testing::Values(SignCase{"delete from T where ID = - 8", ";ID=-8"},
                      SignCase{"delete from T where ID = -8", ";ID=-8"},
                      SignCase{"delete from T where ID = - - 8", ";ID=8"},
                      SignCase{"delete from T where ID = + 8", ";ID=8"},
                      SignCase{"delete from T where ID = - :ID", ";ID=-12"},
                      SignCase{"update T set A = 1 where T.ID = - 5", ";ID=-5"},
                      SignCase{"insert into T (ID, A) values (- 12, 1)", ";ID=-12"},
                      SignCase{"insert into T (ID, A) values (-12, 1)", ";ID=-12"},
                      SignCase{"insert into T (A, ID) values (1, - :ID)", ";ID=-12"}),
    test::NameBy(&SignCase::sql));

// Keys of every type a table may have are written as they are: a replica finds the row by
// them. Integers stay bare digits; other types are written as a statement record writes
// a parameter of that type.
struct KeyTypeCase {
  const char* name;
  // The type of the key column decides the written form; param_type is only how the value arrives.
  // Text "7" for an integer column is written as 7, and the number 5 for a text column as "5" in
  // quotes.
  TFieldType key_type;
  const char* sql;
  TFieldType param_type;
  Variant value;
  const char* rest;
};

class KeyOfAnyTypeTest : public ChangeLoggerTest,
                         public ::testing::WithParamInterface<KeyTypeCase> {};

TEST_P(KeyOfAnyTypeTest, IsWrittenAsItIs) {
  const KeyTypeCase& c = GetParam();
  TMemoryDatabase::Instance().unique_indexes["K"] = {{"CODE"}};
  // Both the index and the column types must be in place before Log, which looks them up to choose
  // the form of the key.
  TMemoryDatabase::Instance().field_types["K"] = {{"CODE", c.key_type}, {"A", TFieldType::kInteger}};
  auto params = Params({{"C", c.param_type, c.value}});
  Log(c.sql, params.Get());
  EXPECT_EQ(Committed("K"), KeyHead(c.sql[0], 0) + c.rest + "\r\n") << c.sql;
}

// Quotes inside a text are doubled, so the ";" and "=" of the second case cannot be taken for the
// next field. Day 45360 is 2024-03-09 and .75 of a day is 18:00, a time that is kept even for a
// date column. A null key in an insert still gives a key record, with N and the type code of the
// column.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyOfAnyTypeTest,
    ::testing::Values(
        KeyTypeCase{"TextParameter", TFieldType::kString, "delete from K where CODE = :C",
                    TFieldType::kString, Variant("Lisboa|"), ";CODE=\"Lisboa|\""},
        KeyTypeCase{"TextWithQuotes", TFieldType::kString, "delete from K where CODE = :C",
                    TFieldType::kString, Variant("say \"hi\"; A=1"), ";CODE=\"say \"\"hi\"\"; A=1\""},
        KeyTypeCase{"TextLiteral", TFieldType::kString, "update K set A = 1 where CODE = 'Porto'",
                    TFieldType::kString, Variant("unused"), ";CODE=\"Porto\""},
        KeyTypeCase{"NumberLiteralForText", TFieldType::kFixedChar, "delete from K where CODE = 5",
                    TFieldType::kString, Variant("unused"), ";CODE=\"5\""},
        KeyTypeCase{"TextInInsert", TFieldType::kWideString, "insert into K (A, CODE) values (1, :C)",
                    TFieldType::kString, Variant("Porto"), ";CODE=\"Porto\""},
        KeyTypeCase{"IntegerGivenAsText", TFieldType::kInteger, "delete from K where CODE = :C",
                    TFieldType::kString, Variant("7"), ";CODE=7"},
        KeyTypeCase{"DateParameter", TFieldType::kDate, "delete from K where CODE = :C",
                    TFieldType::kDateTime, Variant::Date(45360.75), ";CODE=#20240309 180000#"},
        KeyTypeCase{"NullInInsert", TFieldType::kString, "insert into K (CODE, A) values (:C, 1)",
                    TFieldType::kString, Variant::Null(), ";CODE=N01"}),
    [](const ::testing::TestParamInfo<KeyTypeCase>& info) { return std::string(info.param.name); });

TEST_F(ChangeLoggerTest, CompositeKeyOfMixedTypes) {
  TMemoryDatabase& db = TMemoryDatabase::Instance();
  db.unique_indexes["E"] = {{"AK", "K1", "HG"}};
  db.field_types["E"] = {{"AK", TFieldType::kInteger}, {"K1", TFieldType::kString},
                         {"HG", TFieldType::kString}};
  auto params = Params({{"ak", TFieldType::kInteger, Variant(int32_t{3})},
                        {"k1", TFieldType::kString, Variant("Lisboa|")},
                        {"hg", TFieldType::kString, Variant("{AB-12}")}});
  // RetVals is not a key field, so its value 'x' stays out of the record. The insert finds the
  // keys by column position and the delete by equalities, and both must give the same text for the
  // same row.
  Log("insert into E(AK,K1,HG,RetVals) values(:ak,:k1,:hg,'x')", params.Get());
  Log("delete from E where AK = :ak and K1 = :k1 and HG = :hg", params.Get());
  const std::string rest = ";AK=3;K1=\"Lisboa|\";HG=\"{AB-12}\"\r\n";
  EXPECT_EQ(Committed("E"), KeyHead('i', 0) + rest + KeyHead('d', 1) + rest);
}

// A key the statement computes is not known before it runs: the statement and its values
// tell the row instead. So does a delete by a null key, which finds no row by it.
TEST_F(ChangeLoggerTest, UnknownKeyValueWritesTheStatement) {
  auto params = Params({{"ID", TFieldType::kInteger, Variant::Null()}});
  // The comma inside gen_id(G, 1) must not split the value list.
  Log("insert into T (ID, A) values (gen_id(G, 1), 2)");
  // The integer parameter is null, so N03 follows the statement. An insert with a null key
  // differs: it keeps its key record, as the NullInInsert case shows.
  Log("delete from T where ID = :ID", params.Get());
  EXPECT_EQ(Committed(), StatementHead('i', 0) +
                             ";<SQL> insert into T (ID, A) values (gen_id(G, 1), 2) <SQLP>\r\n" +
                             StatementHead('d', 1) + ";<SQL> delete from T where ID = :ID <SQLP> N03\r\n");
}

TEST_F(ChangeLoggerTest, InsertSelectIsRefused) {
  const std::string message =
      Ansi("Tipo de Inserção não suportada pelo mecanismo se replicação (insert into select)");
  // With a column list or without one, the rows come from a select, so there is no value list to
  // take keys from.
  for (const char* sql : {"insert into T (ID) select ID from U", "insert into T select * from U"}) {
    try {
      Log(sql);
      ADD_FAILURE() << sql;
    } catch (const EChangeLogError& e) {
      EXPECT_EQ(e.Message(), message);
    }
  }
}

TEST_F(ChangeLoggerTest, StatementsLeftOut) {
  // An entry without indexes: the table has no key, so insert, delete and update on it leave no
  // record and raise nothing. The last delete does name a key, and kNotLogged alone keeps it out.
  TMemoryDatabase::Instance().unique_indexes["NOKEY"] = {};
  Log("insert into NOKEY (A) values (1)");
  Log("delete from NOKEY where A = 1");
  Log("update NOKEY set A = 2");
  Log("select * from T");
  Log("delete from T where ID = 1", nullptr, TChangeLogger::kNotLogged);
  EXPECT_EQ(logger_.RecordCount(), 0);
}

TEST_F(ChangeLoggerTest, StatementModeWritesEveryParameterForm) {
  auto params = Params({{"S", TFieldType::kString, Variant("say \"hi\", ok")},
                        {"N", TFieldType::kInteger, Variant::Null()},
                        {"F", TFieldType::kFloat, Variant(1.5)},
                        {"D", TFieldType::kDateTime, Variant::Date(45360.75)}});
  // kStatementMode asks for the statement record. The values follow <SQLP> in the order of the
  // parameters, joined by commas, and the line break in the SQL becomes two blanks so that the
  // record stays on one line.
  Log("update T set S = :S, N = :N, F = :F\r\nwhere D = :D", params.Get(), TChangeLogger::kStatementMode);
  EXPECT_EQ(Committed(), StatementHead('u', 0) +
                             ";<SQL> update T set S = :S, N = :N, F = :F  where D = :D <SQLP> "
                             "\"say \"\"hi\"\", ok\",N03,1.5,#20240309 180000#\r\n");
}

TEST_F(ChangeLoggerTest, TextWithLineBreakInStatementModeWritesNothing) {
  auto params = Params({{"S", TFieldType::kString, Variant("a\r\nb")}});
  // A record is one line, so it cannot hold a text with a line break. Log returns without an
  // exception here, whereas FormatChangeParam called directly raises EChangeLogError.
  Log("update T set S = :S", params.Get(), TChangeLogger::kStatementMode);
  EXPECT_EQ(logger_.RecordCount(), 0);
}

TEST_F(ChangeLoggerTest, KeyColumnThatNoRecordCanHoldIsRefused) {
  // The select returns a blob column and no rows, so the refusal comes from the column type and
  // not from any value.
  TMemoryDatabase::Instance().selects["select ID from T"] = TMemoryRows{{TFieldType::kBlob}, {}};
  try {
    Log("update T set A = 1", nullptr, TChangeLogger::kSelectKeys);
    FAIL();
  } catch (const EChangeLogError& e) {
    EXPECT_EQ(e.Message(), Ansi("(Replicação de Dados) Algum campo chave da tabela T tem mais que 4 bytes (4)"));
  }
}

TEST_F(ChangeLoggerTest, NamesThatCouldLeaveTheLogFolderAreRefused) {
  // The index is needed for the test to mean anything: a table without a key is left out silently
  // and would never reach the check of its name.
  TMemoryDatabase::Instance().unique_indexes["../T"] = {{"ID"}};
  EXPECT_THROW(Log("delete from \"../T\" where ID = 1"), EChangeLogError);
  // The data source is part of the file name too, so it is refused even where the table name is
  // good.
  EXPECT_THROW(Log("delete from T where ID = 1", nullptr, 0, "../SALES"), EChangeLogError);
  EXPECT_EQ(logger_.RecordCount(), 0);
}

TEST_F(ChangeLoggerTest, KeysAreCachedPerDataSourceAndTable) {
  TChangeKeyList keys;
  Log("delete from T where ID = 1");
  // "t" and "T" share one cache entry, so the indexes have been read once after two statements.
  Log("delete from t where ID = 2");
  EXPECT_EQ(TMemoryDatabase::Instance().metadata_reads, 1);
  TMemoryDatabase::Instance().unique_indexes["T"] = {{"CODE"}};
  // The changed index is seen because OTHER has no entry yet; a statement on SALES would still use
  // ID.
  Log("delete from T where CODE = 3", nullptr, 0, "OTHER");
  EXPECT_EQ(TMemoryDatabase::Instance().metadata_reads, 2);
  logger_.GetKeys("T", keys);
  // CODE and not ID: the answer is not the one cached for SALES, but fits the data source of the
  // last statement.
  EXPECT_EQ(keys, (TChangeKeyList{{"CODE", ""}}));
}

TEST_F(ChangeLoggerTest, RollbackWritesNothing) {
  Log("delete from T where ID = 1");
  logger_.Rollback();
  EXPECT_FALSE(connection_->InTransaction());
  EXPECT_EQ(logger_.RecordCount(), 0);
  // An empty transaction is committed after the rollback to show that the dropped record does not
  // come out with a later commit. With nothing to write, not even the folder of the day is made.
  logger_.StartTransaction();
  logger_.Commit();
  EXPECT_FALSE(std::filesystem::exists(logs_ + "20240309"));
  EXPECT_EQ(TMemoryDatabase::Instance().rollbacks, 1);
}

TEST_F(ChangeLoggerTest, FailedCommitPublishesNothing) {
  Log("delete from T where ID = 1");
  TMemoryDatabase::Instance().fail_commit = true;
  EXPECT_THROW(logger_.Commit(), Exception);
  EXPECT_FALSE(std::filesystem::exists(logs_ + "20240309"));
  // is_empty raises for a path that does not exist, so this also proves that the pending folder is
  // there, with nothing left in it.
  EXPECT_TRUE(std::filesystem::is_empty(logs_ + "_pending"));
  // After a failed commit the caller still rolls back, and that must neither fail nor publish the
  // record.
  logger_.Rollback();
  EXPECT_EQ(logger_.RecordCount(), 0);
  EXPECT_FALSE(std::filesystem::exists(logs_ + "20240309"));
}

TEST_F(ChangeLoggerTest, RollbackToASavepointDropsTheRecordsOfWhatItUndid) {
  Log("delete from T where ID = 1");
  logger_.BeginSavePoint("A");
  Log("delete from T where ID = 2");
  logger_.BeginSavePoint("B");
  Log("delete from T where ID = 3");
  logger_.RollBackToSavePoint("A");
  EXPECT_EQ(logger_.RecordCount(), 1);
  // B went with the rollback to A; A stays for another rollback.
  logger_.RollBackToSavePoint("B");
  // The logger no longer knows B, so it drops nothing, but the call still goes to the database, as
  // the list of steps below shows.
  EXPECT_EQ(logger_.RecordCount(), 1);
  Log("delete from T where ID = 4");
  logger_.RollBackToSavePoint("A");
  // Sequence numbers go back with the records: those of keys 2, 3 and 4 are dropped, so key 5 gets
  // number 1 and the file has no gap.
  Log("delete from T where ID = 5");
  EXPECT_EQ(TMemoryDatabase::Instance().save_point_steps,
            (std::vector<std::string>{"savepoint A", "savepoint B", "rollback to A", "rollback to B",
                                      "rollback to A"}));
  EXPECT_EQ(Committed(), KeyHead('d', 0) + ";ID=1\r\n" + KeyHead('d', 1) + ";ID=5\r\n");
}

TEST_F(ChangeLoggerTest, SavepointsEndWithTheirTransaction) {
  logger_.BeginSavePoint("A");
  Log("delete from T where ID = 1");
  logger_.Commit();
  logger_.StartTransaction();
  Log("delete from T where ID = 2");
  // Not a savepoint of this transaction: the database says so, nothing is dropped here.
  logger_.RollBackToSavePoint("A");
  // Had A been kept from the first transaction, its place before any record would have dropped
  // this one and left 0.
  EXPECT_EQ(logger_.RecordCount(), 1);
}

TEST_F(ChangeLoggerTest, SavepointSetAgainMovesToTheLaterPlace) {
  logger_.BeginSavePoint("A");
  Log("delete from T where ID = 1");
  // The database knows its names without case.
  logger_.BeginSavePoint("a");
  Log("delete from T where ID = 2");
  // The second savepoint moved the mark behind the first record, so only ID=2 is dropped. With the
  // mark at its first place the file would be empty.
  logger_.RollBackToSavePoint("A");
  EXPECT_EQ(Committed(), KeyHead('d', 0) + ";ID=1\r\n");
}

TEST_F(ChangeLoggerTest, CommitRetainingPublishesAndKeepsATransaction) {
  Log("delete from T where ID = 1");
  logger_.CommitRetaining();
  EXPECT_TRUE(logger_.InTransaction());
  Log("delete from T where ID = 2");
  // Both records have sequence 0: numbering starts again after CommitRetaining, and the later
  // commit adds to the same day file.
  EXPECT_EQ(Committed(), KeyHead('d', 0) + ";ID=1\r\n" + KeyHead('d', 0) + ";ID=2\r\n");
}

}  // namespace
}  // namespace qel::test
