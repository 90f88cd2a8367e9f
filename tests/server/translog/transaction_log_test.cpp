// The transaction log on real files: the record file's layout, old-format files, torn
// tails, parts that fill up, idle closing, recording and its chains (also under 32
// writers of one key), queries by method, user, date and expression, and blame; the
// chain checker program on a whole and a damaged log; parts whose files disagree; and a
// writer process killed in the middle of its group commits, twice, losing no acknowledged
// record.
#include "server/translog/transaction_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "foundation/ansi.h"
#include "foundation/little_endian.h"
#include "foundation/log_files.h"
#include "foundation/scratch_folder.h"
#include "recordset/recordset.h"
#include "recordset/symbol_defs.h"
#include "recordset/variant_convert.h"
#include "server/translog/checker_run.h"
#include "server/translog/transaction_log_check.h"
#include "server/translog/transaction_recording.h"

namespace qel::test {
namespace {

// One field definition for Form: letter goes to SetFormat and size to SetSize.
struct OrderField {
  const char* name;
  char letter;
  uint16_t size;
};

// Builds a recordset with at most one row. The definitions go in before the row, because
// AppendValues fills the fields by position: values must follow the order of fields. Empty values
// leave the recordset without rows. It is handed back standing on its first row and belongs to the
// caller.
std::unique_ptr<TqelRecordset> Form(TStructureKind kind, const std::string& name,
                                    const std::vector<OrderField>& fields, const std::vector<Variant>& values) {
  auto defs = std::make_unique<TQELSymbolDefs>();
  for (const OrderField& field : fields) {
    TQELSymbolDef& def = defs->AddSymbol(field.name);
    def.SetFormat(field.letter);
    def.SetSize(field.size);
  }
  auto form = std::make_unique<TqelRecordset>(kind);
  form->SetFieldDefs(std::move(defs));
  form->SetName(name);
  if (!values.empty()) form->AppendValues(values);
  form->First();
  return form;
}

// The parameters of an order update. The value of ID becomes the record key, and index lookups and
// blame take it as text: id 77 is found again as "77".
std::unique_ptr<TqelRecordset> OrderParams(const std::string& method, int32_t id, int32_t customer, int32_t qty,
                                           const std::string& note = "n") {
  return Form(TStructureKind::kParameters, method,
              {{"ID", '+', 4}, {"CUSTOMER_ID", 'N', 4}, {"QTY", 'N', 4}, {"NOTE", 'A', 60}},
              {Variant(id), Variant(customer), Variant(qty), Variant(note)});
}

// Gives each test a log in a scratch folder of its own. The log object is made on demand, while
// the files it uses live in registries shared by the whole process, so a test that wants to touch
// the files from outside, or to act out a restart, must first drop the log and then empty the
// registries.
class TransactionLogTest : public ::testing::Test {
 protected:
  void TearDown() override { CloseAll(); }
  // The log and every file it left open closed, as at the broker's end.
  void CloseAll() {
    // The log goes before the registries are emptied, so that nothing it may still hold counts as
    // a use and keeps a file open.
    log_.reset();
    TransactionLogIndexes().ReleaseUnused();
    TransactionLogFiles().ReleaseUnused();
    TransactionLogData().ReleaseUnused();
  }
  // Makes the log on the first call, and again after log_ was reset, which is how the tests
  // restart the broker on the same files. The check and the creation are not locked, so threads
  // must not make the first call together.
  TqelTransactionLog& Log() {
    if (!log_) log_ = std::make_unique<TqelTransactionLog>(folder_ / "translog/translog.tlg");
    return *log_;
  }
  // Writes one order update without a result. The month of when picks the part: the default date
  // goes to translog_2026-03.
  void Update(int32_t id, int32_t customer, int32_t qty, const std::string& user = "ana",
              TDateTime when = EncodeDate(2026, 3, 10)) {
    auto params = OrderParams("shop.orders.update", id, customer, qty);
    Log().Write(user, "root\\sales", *params, nullptr, 2, when);
  }

  // Declared before log_, so it is destroyed after it and the folder outlives the log.
  ScratchFolder folder_;
  std::unique_ptr<TqelTransactionLog> log_;
};

TEST_F(TransactionLogTest, NewRecordFileIsItsEightByteHeader) {
  const std::string name = folder_ / "x.tlg";
  {
    // The inner block closes the file before its bytes are compared.
    TqelTransactionLogFile file(name);
    EXPECT_EQ(file.Size(), 8);
    EXPECT_EQ(file.Version(), 2);
  }
  // The length is given because the literal holds zero bytes and would otherwise end after
  // "QELTL". Bytes 6 and 7 are the version, 2, with the low byte first.
  EXPECT_EQ(ReadFileBytes(name), std::string("QELTL\0\2\0", 8));
}

TEST_F(TransactionLogTest, RecordsReadBackWithTheirLayout) {
  const std::string name = folder_ / "x.tlg";
  TqelTransactionLogFile file(name);
  TTransactionRec record;
  record.prev_record = 0;
  record.prev_object = 8;
  record.prev_user = 8;
  record.date = EncodeDate(2026, 3, 10) + 0.5;
  record.version = 7;
  record.data_pos = 100;
  record.data_size = 50;
  record.user_name = "ana";
  record.user_group = "root";
  record.method = "shop.orders.update";
  // The first record starts right after the 8-byte header. Records are named by their offset, and
  // since offset 0 belongs to the header, 0 is free to mean "no earlier record" in the chain
  // fields.
  EXPECT_EQ(file.Append(record), 8);
  // A record whose texts pass the old fixed buffer is written whole.
  record.method = std::string(5000, 'm');
  const int32_t second = file.Append(record);
  // The header, then the first record: 38 fixed bytes and the texts "ana", "root" and
  // "shop.orders.update", so the second record starts at 71. The fixed part is three chain offsets
  // (12), the date (8), version, data position and data size (12) and three 16-bit text lengths
  // (6).
  EXPECT_EQ(second, 8 + 38 + 3 + 4 + 18);
  const std::string bytes = ReadFileBytes(name);
  // Offsets inside the first record: 4 is prev_object, just after prev_record; 20 is the version,
  // after the 12 chain bytes and the 8 of the date; 38 is where the texts begin.
  EXPECT_EQ(LoadInt32(bytes.data() + 8 + 4), 8);
  EXPECT_EQ(LoadInt32(bytes.data() + 8 + 20), 7);
  EXPECT_EQ(bytes.substr(8 + 38, 3), "ana");
  auto iterator = file.NewIterator();
  TTransactionRec read;
  ASSERT_TRUE(iterator->Next(read));
  EXPECT_EQ(read.method, "shop.orders.update");
  EXPECT_EQ(read.date, record.date);
  ASSERT_TRUE(iterator->Next(read));
  EXPECT_EQ(read.method.size(), 5000u);
  // The end of the file is an answer of false, not an error.
  EXPECT_FALSE(iterator->Next(read));
}

TEST_F(TransactionLogTest, VersionOneFilesAreReadFromTheStart) {
  // Date, contract version 3, no data block, lengths 2, 1, 7, then the texts.
  const double date = EncodeDate(2020, 1, 2);
  // The old format has neither a file header nor chain fields, so the date is the very first thing
  // in the file. Its fixed part is 26 bytes, 12 fewer than in version 2. The double is copied as
  // it lies in memory, which takes a little-endian machine.
  std::string bytes(reinterpret_cast<const char*>(&date), 8);
  char fields[12];
  StoreInt32(fields, 3);
  StoreInt32(fields + 4, 0);
  StoreInt32(fields + 8, 0);
  bytes.append(fields, 12);
  // The three lengths cut the joined text "boglib.a.b" into "bo", "g" and "lib.a.b"; nothing in
  // the file separates them.
  bytes += std::string("\2\0\1\0\7\0", 6) + "bog" "lib.a.b";
  const std::string name = folder_.WriteFile("old.tlg", bytes);
  TqelTransactionLogFile file(name);
  EXPECT_EQ(file.Version(), 1);
  // Without a header the first record lies at offset 0.
  EXPECT_EQ(file.FirstRecord(), 0);
  TTransactionRec record;
  ASSERT_TRUE(file.NewIterator()->Next(record));
  EXPECT_EQ(record.user_name, "bo");
  EXPECT_EQ(record.user_group, "g");
  EXPECT_EQ(record.method, "lib.a.b");
  EXPECT_EQ(record.version, 3);
  EXPECT_EQ(record.date, date);
}

TEST_F(TransactionLogTest, TornTailIsTakenOffSoTheNextRecordStartsWhereReadersLook) {
  const std::string name = folder_ / "x.tlg";
  TTransactionRec record;
  record.user_name = "ana";
  record.method = "a.b.c";
  {
    // Closed at the end of the block, so the stray bytes below are written behind the back of no
    // open file object.
    TqelTransactionLogFile file(name);
    file.Append(record);
  }
  const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "\1\2\3\4\5", 5), 5);
  ::close(fd);
  // Five bytes are fewer than the 38 of a record's fixed part, so they can't be a record. They
  // must be gone when the next record is appended: otherwise it would start five bytes after the
  // place where the iterator looks for it, and the second Next would not read "a.b.d".
  TqelTransactionLogFile file(name);
  record.method = "a.b.d";
  file.Append(record);
  auto iterator = file.NewIterator();
  TTransactionRec read;
  ASSERT_TRUE(iterator->Next(read));
  ASSERT_TRUE(iterator->Next(read));
  EXPECT_EQ(read.method, "a.b.d");
}

TEST_F(TransactionLogTest, RegistryClosesOnlyFilesIdleLongEnough) {
  const std::string name = folder_ / "x.tlg";
  // The registry hands out one shared object per name and counts its users: two Acquire calls give
  // the same pointer and need two Release calls.
  TqelTransactionLogFile* file = TransactionLogFiles().Acquire(name);
  TqelTransactionLogFile* again = TransactionLogFiles().Acquire(name);
  EXPECT_EQ(file, again);
  // Release also clears the caller's pointer, so it can't be used by mistake afterwards.
  TransactionLogFiles().Release(again);
  EXPECT_EQ(again, nullptr);
  TransactionLogFiles().ReleaseIdle(0);
  EXPECT_TRUE(TransactionLogFiles().IsOpen(name)) << "still used";
  TransactionLogFiles().Release(file);
  // The file has no user now, but it was released less than the given idle time ago. The call with
  // 0 further down asks for no idle time at all and closes it.
  TransactionLogFiles().ReleaseIdle(10000);
  EXPECT_TRUE(TransactionLogFiles().IsOpen(name)) << "released just now";
  TransactionLogFiles().ReleaseIdle(0);
  EXPECT_FALSE(TransactionLogFiles().IsOpen(name));
}

TEST_F(TransactionLogTest, PartNamesAndTheNextPartWhenTheDataFileIsFull) {
  // Part 0 of a month carries no number in its name; later parts add "-1" and so on after the
  // two-digit month.
  EXPECT_EQ(Log().PartName(2021, 3, 0), folder_ / "translog/translog_2021-03.tlg");
  EXPECT_EQ(Log().PartName(2021, 3, 1), folder_ / "translog/translog_2021-03-1.tlg");
  Update(1, 1, 1);
  // A data file past 40 MiB (sparse) sends the next record to part 1.
  ASSERT_EQ(::truncate((folder_ / "translog/translog_2026-03.dat").c_str(), kTranslogPartLimit + 1), 0);
  // The same month again, so the size of the data file is the only reason for a new part.
  Update(1, 1, 2);
  const std::vector<TTranslogPart> parts = Log().ListParts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].part, 1);
  EXPECT_LT(std::filesystem::file_size(parts[0].path), 200u);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "translog/translog_2026-03-1.idx"));
}

TEST_F(TransactionLogTest, RecordsOfOneKeyAreChained) {
  Update(5, 1, 1);
  Update(6, 1, 1, "rui");
  Update(5, 1, 2);
  TqelTransactionLogFile* file = TransactionLogFiles().Acquire(Log().PartName(2026, 3, 0));
  std::vector<TTransactionRec> records;
  std::vector<int64_t> positions;
  auto iterator = file->NewIterator();
  // The comma expression stores the position before each read, so positions[i] is where records[i]
  // starts. The call that finds the end has stored one position too many, which nothing uses.
  for (TTransactionRec record; positions.push_back(iterator->Position()), iterator->Next(record);)
    records.push_back(record);
  TransactionLogFiles().Release(file);
  ASSERT_EQ(records.size(), 3u);
  // The third record is order 5 by "ana". Its record chain skips order 6 and names the first
  // record, its object chain names the second because both are shop.orders, and its user chain
  // skips "rui" and names the first.
  EXPECT_EQ(records[2].prev_record, positions[0]) << "same order";
  EXPECT_EQ(records[2].prev_object, positions[1]) << "same object";
  EXPECT_EQ(records[2].prev_user, positions[0]) << "same user";
  // Order 6 had no earlier record, which is written as 0.
  EXPECT_EQ(records[1].prev_record, 0);
  const TTranslogCheck check = CheckTransactionLog(Log());
  // The message is built only when the check fails, so front() is not called on an empty list. The
  // other checks of this kind rely on the same.
  EXPECT_TRUE(check.faults.empty()) << check.faults.front();
  EXPECT_EQ(check.records, 3);
}

TEST_F(TransactionLogTest, ARecordACrashKeptOutOfTheIndexIsIndexedByTheNextRun) {
  Update(1, 1, 1);
  // A commit cut short after its record reached the file and before the index named it.
  const std::string part = Log().PartName(2026, 3, 0);
  // Appending through the file object goes around the log, so the record gets into the file but no
  // index key names it.
  TqelTransactionLogFile* file = TransactionLogFiles().Acquire(part);
  TTransactionRec lost;
  lost.date = EncodeDate(2026, 3, 10);
  lost.user_name = "rui";
  lost.user_group = "root\\sales";
  lost.method = "shop.invoices.add";
  // The offset is kept to recognise this record in the index and in the user chain later on.
  const int32_t at = file->Append(lost);
  TransactionLogFiles().Release(file);
  // A restart: the next Log() call and the registries have to read everything from disk again.
  log_.reset();
  TransactionLogIndexes().ReleaseUnused();
  TransactionLogFiles().ReleaseUnused();
  TransactionLogData().ReleaseUnused();
  TTranslogCheck check = CheckTransactionLog(Log());
  EXPECT_TRUE(check.faults.empty()) << "keys whose records all lie past the index: " << check.faults.front();

  // This write has to bring the index up to date with the stray record before it adds its own. The
  // user is "rui" as well, so that the new record must link to the stray one.
  Update(1, 1, 2, "rui");
  // The three files of a part share one stem: dropping the four characters of ".tlg" and adding
  // ".idx" or ".dat" names the others.
  TqelTransactionLogIndex* index = TransactionLogIndexes().Acquire(part.substr(0, part.size() - 4) + ".idx");
  int32_t indexed = 0;
  EXPECT_TRUE(index->Find(TranslogObjectKey("shop.invoices.add"), indexed));
  EXPECT_EQ(indexed, at);
  TransactionLogIndexes().Release(index);
  check = CheckTransactionLog(Log());
  EXPECT_TRUE(check.faults.empty()) << check.faults.front();
  EXPECT_EQ(check.records, 3);
  // The next record of the same user follows the one the crash had left out.
  file = TransactionLogFiles().Acquire(part);
  TTransactionRec newest;
  int64_t next = 0;
  ASSERT_TRUE(file->ReadAt(file->LastRecord(), newest, next));
  TransactionLogFiles().Release(file);
  // The two records have different objects, so only the user chain can join them.
  EXPECT_EQ(newest.prev_user, at);
}

// A crash cut short the commit of an order's second update after its block and record
// were written: the next run indexes the record under its order too, so the third update
// follows it and the chain skips nothing.
TEST_F(TransactionLogTest, AKeyedRecordACrashKeptOutOfTheIndexStaysOnItsChain) {
  Update(9, 1, 1);
  const std::string part = Log().PartName(2026, 3, 0);
  const std::string stem = part.substr(0, part.size() - 4);
  TqelTransactionLogFile* file = TransactionLogFiles().Acquire(part);
  TqelTransactionDataFile* data = TransactionLogData().Acquire(stem + ".dat");
  // The offset of the only record so far, which is what a whole commit would have linked the
  // second update to.
  const int32_t first = static_cast<int32_t>(file->LastRecord());
  TTransactionRec lost;
  lost.date = EncodeDate(2026, 3, 10);
  lost.user_name = "ana";
  lost.user_group = "root\\sales";
  lost.method = "shop.orders.update";
  // Same order, same object and same user as the first update, so all three chains name it.
  lost.prev_record = lost.prev_object = lost.prev_user = first;
  {
    auto params = OrderParams("shop.orders.update", 9, 1, 2);
    TMemoryStream block;
    params->SaveToStream(block, 17);  // structure, tags and rows, as the log keeps them
    lost.data_size = static_cast<int32_t>(block.Size());
    // The block is written before the record, because the record has to carry the block's position
    // and size.
    lost.data_pos = data->AppendBlock(block.ToString());
  }
  const int32_t at = file->Append(lost);
  TransactionLogData().Release(data);
  TransactionLogFiles().Release(file);
  log_.reset();
  TransactionLogIndexes().ReleaseUnused();
  TransactionLogFiles().ReleaseUnused();
  TransactionLogData().ReleaseUnused();

  // Qty 3 for the same order, written by a log that knows the second update only from the files.
  Update(9, 1, 3);
  file = TransactionLogFiles().Acquire(part);
  TTransactionRec newest;
  int64_t next = 0;
  ASSERT_TRUE(file->ReadAt(file->LastRecord(), newest, next));
  TransactionLogFiles().Release(file);
  // Had the index still named the first update, the new record would link to that one and blame
  // would pass over the change from 1 to 2.
  EXPECT_EQ(newest.prev_record, at);
  const TTranslogCheck check = CheckTransactionLog(Log());
  EXPECT_TRUE(check.faults.empty()) << check.faults.front();
  EXPECT_EQ(check.records, 3);
}

TEST_F(TransactionLogTest, ThirtyTwoWritersOfOneKeyKeepTheChainWhole) {
  constexpr int kThreads = 32;
  constexpr int kEach = 3;
  TqelTransactionLog& log = Log();  // made once, before the writers share it
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The thread number goes into CUSTOMER_ID and the round into QTY. No pair occurs twice, so
        // any two writes that end up next to each other on the chain differ in at least one field.
        auto params = OrderParams("shop.orders.update", 77, t, i);
        // Four user names for 32 threads, so eight threads also compete for each user chain, while
        // all of them compete for the one record key and the one object key.
        log.Write("user" + std::to_string(t % 4), "root", *params, nullptr, 2, EncodeDate(2026, 3, 10));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const TTranslogCheck check = CheckTransactionLog(Log());
  EXPECT_EQ(check.records, kThreads * kEach);
  EXPECT_TRUE(check.faults.empty()) << check.faults.front();
  // The record chain holds every write: blame sees the creation and one change per later
  // write (every write changes CUSTOMER_ID or QTY from the one before it, or both).
  const auto blame = Log().Blame("shop.orders.update", "77");
  int created = 0;
  for (blame->First(); !blame->GetEof(); blame->Next()) {
    if (VarToText(blame->GetFieldValueByName("OPERATION")) == "N") ++created;
  }
  // A second creation row would mean that some write found no predecessor and started a chain of
  // its own.
  EXPECT_EQ(created, 1);
  TqelTransactionLogIndex* index = TransactionLogIndexes().Acquire(Log().PartName(2026, 3, 0).substr(0, Log().PartName(2026, 3, 0).size() - 4) + ".idx");
  int32_t newest = 0;
  // The index names the newest record of a key; the older ones are reached only through
  // prev_record.
  ASSERT_TRUE(index->Find(TranslogRecordKey("shop.orders.update", "77"), newest));
  TransactionLogIndexes().Release(index);
  TqelTransactionLogFile* file = TransactionLogFiles().Acquire(Log().PartName(2026, 3, 0));
  int links = 0;
  // Walks from the newest record back to the one that names 0. Each step must go to a smaller
  // offset, which is also what makes the loop end. With 32 threads of 3 writes the walk has to
  // count 96 links.
  for (int64_t at = newest; at != 0; ++links) {
    TTransactionRec record;
    int64_t next = 0;
    ASSERT_TRUE(file->ReadAt(at, record, next));
    ASSERT_LT(record.prev_record, at);
    at = record.prev_record;
  }
  TransactionLogFiles().Release(file);
  EXPECT_EQ(links, kThreads * kEach) << "every write is on the record's chain";
}

// Fills the log with four records in date order, one in the February part and three in the March
// part: two updates of order 1 by different users, one of order 2, and a customer whose id stands
// only in the result. The last user is written as "ANA" so that filters can be seen to ignore
// case. The expected lists of the query cases follow this order.
class TransactionLogQueryTest : public TransactionLogTest {
 protected:
  void SetUp() override {
    // The whole part of a date is the day and the fraction the time, so 0.75 is 18:00. The one-day
    // query depends on this record not being at midnight.
    Update(1, 10, 1, "ana", EncodeDate(2026, 2, 27) + 0.75);
    Update(1, 10, 2, "rui", EncodeDate(2026, 3, 1) + 0.25);
    Update(2, 11, 5, "ana", EncodeDate(2026, 3, 15));
    auto params = Form(TStructureKind::kParameters, "shop.customers.add", {{"NAME", 'A', 60}},
                       {Variant(std::string("Leonor"))});
    auto result = Form(TStructureKind::kResultFields, "shop.customers.add", {{"ID", '+', 4}}, {Variant(int32_t{40})});
    Log().Write("ANA", "root", *params, result.get(), 1, EncodeDate(2026, 3, 20));
  }
};

// One query and the users it must find. An empty text or a date of 0 leaves that filter out.
struct QueryCase {
  const char* what;
  const char* user;
  const char* method;
  TDateTime from;
  TDateTime to;
  const char* expression;
  std::vector<std::string> users;  // of the rows, in order
};

// Googletest finds this function by the type of its argument and prints the label instead of the
// raw bytes of the case.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.what; }

class TransactionLogQueryCases : public TransactionLogQueryTest,
                                 public ::testing::WithParamInterface<QueryCase> {};

TEST_P(TransactionLogQueryCases, FiltersByMethodUserDateAndExpression) {
  const QueryCase& c = GetParam();
  const auto rows = Log().Query(c.user, c.method, c.from, c.to, c.expression, false);
  std::vector<std::string> users;
  // Column 0 of a result row is the user name as it was written, which keeps "ana" and "ANA"
  // apart.
  for (rows->First(); !rows->GetEof(); rows->Next()) users.push_back(VarToText(rows->GetFieldValue(0)));
  EXPECT_EQ(users, c.users) << c.what;
}

// The end date counts as a whole day: from and to on 27 February still find the record of 18:00.
// "QTY > 1" finds the quantities 2 and 5 and leaves out the customer, who has no such field, while
// "ID = 40" is met only by a result. The tests are named by index because the labels hold spaces
// and commas, which googletest doesn't take in names.
INSTANTIATE_TEST_SUITE_P(
    Filters, TransactionLogQueryCases,
    ::testing::Values(
        QueryCase{"everything", "", "", 0, 0, "", {"ana", "rui", "ana", "ANA"}},
        QueryCase{"user without case", "ana", "", 0, 0, "", {"ana", "ana", "ANA"}},
        QueryCase{"method without case", "", "SHOP.customers.ADD", 0, 0, "", {"ANA"}},
        QueryCase{"March only", "", "", EncodeDate(2026, 3, 1), EncodeDate(2026, 3, 31), "", {"rui", "ana", "ANA"}},
        QueryCase{"one day, whatever its hour", "", "", EncodeDate(2026, 2, 27), EncodeDate(2026, 2, 27), "", {"ana"}},
        QueryCase{"nothing in April", "", "", EncodeDate(2026, 4, 1), EncodeDate(2026, 4, 30), "", {}},
        QueryCase{"a parameter", "", "", 0, 0, "QTY > 1", {"rui", "ana"}},
        QueryCase{"a result field", "", "", 0, 0, "ID = 40", {"ANA"}},
        QueryCase{"the method variable", "", "", 0, 0, "_trans = 'SHOP.CUSTOMERS.ADD'", {"ANA"}},
        QueryCase{"the user variable", "", "", 0, 0, "_user = 'RUI'", {"rui"}}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(TransactionLogQueryTest, RowsCarryTheRecordAndItsData) {
  const auto rows = Log().Query("rui", "", 0, 0, "", false);
  ASSERT_EQ(rows->GetRecordCount(), 1);
  // The columns read here are 1 the group, 2 the method, 4 the date with its time and 5 the data
  // block as bytes.
  EXPECT_EQ(VarToText(rows->GetFieldValue(1)), "root\\sales");
  EXPECT_EQ(VarToText(rows->GetFieldValue(2)), "shop.orders.update");
  EXPECT_DOUBLE_EQ(rows->GetFieldValue(4).AsDouble(), EncodeDate(2026, 3, 1) + 0.25);
  const std::string data = VarToText(rows->GetFieldValue(5));
  ASSERT_FALSE(data.empty());
  TMemoryStream stream;
  stream.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  // Writing left the position at the end, so it goes back to the start before the parameters are
  // loaded.
  stream.SetPosition(0);
  TqelRecordset params(TStructureKind::kParameters);
  params.LoadFromStream(stream, true);
  params.First();
  EXPECT_EQ(VarToText(params.GetFieldValueByName("QTY")), "2");
}

TEST_F(TransactionLogQueryTest, BlameAnswersCreationAndEachChangedField) {
  // Only the library and the object of the method name matter, so "anything" finds the updates.
  // The two records of order 1 lie in different months, so the answer also has to cross from one
  // part to the next.
  const auto rows = Log().Blame("shop.orders.anything", "1");
  std::vector<std::string> seen;
  for (rows->First(); !rows->GetEof(); rows->Next()) {
    seen.push_back(VarToText(rows->GetFieldValueByName("OPERATION")) + " " +
                   VarToText(rows->GetFieldValueByName("FIELDNAME")) + " " +
                   VarToText(rows->GetFieldValueByName("OLD_FIELDVALUE")) + ">" +
                   VarToText(rows->GetFieldValueByName("NEW_FIELDVALUE")) + " " +
                   VarToText(rows->GetFieldValueByName("USERNAME")) + " " +
                   VarToText(rows->GetFieldValueByName("TRANSNAME")));
  }
  // The creation row has no field name and no values, which leaves "N  >". Of the second write
  // only QTY shows, since the customer stayed 10.
  EXPECT_EQ(seen, (std::vector<std::string>{"N  > ana update", "C QTY 1>2 rui update"}));
  rows->First();
  EXPECT_EQ(VarToText(rows->GetFieldValueByName("FIELDLABEL")), Ansi("Criação"));
  // The record key of a create comes from its result.
  EXPECT_EQ(Log().Blame("shop.customers.x", "40")->GetRecordCount(), 1);
  // An order that was never written gives an empty answer and no error.
  EXPECT_EQ(Log().Blame("shop.orders.update", "3")->GetRecordCount(), 0);
}

// An order whose lines are a nested recordset: LINE is the lines' key (a field not marked
// visible), PRODUCT and QTY are visible fields.
std::unique_ptr<TqelRecordset> OrderWithLines(int32_t id, const std::vector<std::tuple<int32_t, const char*, int32_t>>& lines) {
  auto defs = std::make_unique<TQELSymbolDefs>();
  // The flags tell the two kinds of field apart: 1 marks a visible field, 0 one that isn't, which
  // for the lines makes it their key.
  const auto add = [](TQELSymbolDefs& to, const char* name, char letter, uint16_t size, uint16_t flags) {
    TQELSymbolDef& def = to.AddSymbol(name);
    def.SetFormat(letter);
    def.SetSize(size);
    def.SetFlags(flags);
  };
  add(*defs, "ID", '+', 4, 1);
  add(*defs, "ITEMS", 'R', 0, 1);
  auto line_defs = std::make_unique<TQELSymbolDefs>();
  add(*line_defs, "LINE", 'N', 4, 0);
  add(*line_defs, "PRODUCT", 'A', 20, 1);
  add(*line_defs, "QTY", 'N', 4, 1);
  // Only the outer recordset is a parameter form; this one is stored as the value of its ITEMS
  // field.
  TqelRecordset items;
  items.SetFieldDefs(std::move(line_defs));
  items.SetName("shop.orders.line");
  for (const auto& [line, product, qty] : lines) {
    items.AppendValues({Variant(line), Variant(std::string(product)), Variant(qty)});
  }
  auto order = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
  order->SetFieldDefs(std::move(defs));
  order->SetName("shop.orders.update");
  order->Append();
  order->SetFieldValue(0, Variant(id));
  // The lines go into field 1 while the new row is still being edited, between Append and Post.
  order->WriteFieldRecordset(1, items);
  order->Post();
  order->First();
  return order;
}

// Turns each blame row into one line: operation, label, old and new value with ">" between them,
// and the last column. It reads the label and not the field name, because for nested rows the
// label carries the path to the field, such as Items[1]\Qty.
std::vector<std::string> BlameLines(TqelRecordset& rows) {
  std::vector<std::string> seen;
  for (rows.First(); !rows.GetEof(); rows.Next()) {
    seen.push_back(VarToText(rows.GetFieldValueByName("OPERATION")) + " " +
                   VarToText(rows.GetFieldValueByName("FIELDLABEL")) + " " +
                   VarToText(rows.GetFieldValueByName("OLD_FIELDVALUE")) + ">" +
                   VarToText(rows.GetFieldValueByName("NEW_FIELDVALUE")) + " " +
                   VarToText(rows.GetFieldValueByName("TRANSNAME")));
  }
  return seen;
}

TEST_F(TransactionLogTest, BlameFollowsTheRowsOfANestedRecordset) {
  // Each state is one write of order 9, and blame compares it with the state before.
  const std::vector<std::vector<std::tuple<int32_t, const char*, int32_t>>> states = {
      {{1, "pen", 2}, {2, "ink", 1}},
      {{1, "pen", 3}, {3, "pad", 5}},  // line 1 changed, 2 removed, 3 added
      {{3, "pad", 6}},                 // line 1 removed, 3 changed
      {{3, "pad", 7}},                 // one row on each side: compared as one record
  };
  for (size_t i = 0; i < states.size(); ++i) {
    auto order = OrderWithLines(9, states[i]);
    // A hundredth of a day is about 14 minutes: the writes get rising times and stay in the same
    // part.
    Log().Write("ana", "root", *order, nullptr, 2, EncodeDate(2026, 3, 10) + 0.01 * static_cast<double>(i));
  }
  const auto rows = Log().Blame("shop.orders.update", "9");
  const std::string removed = Ansi("Exclusão");
  const std::string added = Ansi("Criação");
  EXPECT_EQ(BlameLines(*rows), (std::vector<std::string>{
                                   "N " + added + " > update",
                                   "C Items[1]\\Qty 2>3 update",
                                   "D Items[2]\\Line 2> " + removed,
                                   "D Items[2]\\Product ink> " + removed,
                                   "D Items[2]\\Qty 1> " + removed,
                                   "C Items[3]\\Line >3 " + added,
                                   "C Items[3]\\Product >pad " + added,
                                   "C Items[3]\\Qty >5 " + added,
                                   "D Items[1]\\Line 1> " + removed,
                                   "D Items[1]\\Product pen> " + removed,
                                   "D Items[1]\\Qty 3> " + removed,
                                   "C Items[2]\\Qty 5>6 update",
                                   "C Items\\Qty 6>7 update",
                               }));
}

TEST_F(TransactionLogTest, NestedRowsWithoutKeyFieldsTellOnlyADifferentCount) {
  // Makes the definitions anew for each write, because SetFieldDefs takes them over and they can't
  // be used a second time.
  auto defs_of = [](uint16_t flags) {
    auto defs = std::make_unique<TQELSymbolDefs>();
    TQELSymbolDef& id = defs->AddSymbol("ID");
    id.SetFormat('+');
    id.SetSize(4);
    TQELSymbolDef& items = defs->AddSymbol("ITEMS");
    items.SetFormat('R');
    auto line_defs = std::make_unique<TQELSymbolDefs>();
    TQELSymbolDef& qty = line_defs->AddSymbol("QTY");
    qty.SetFormat('N');
    qty.SetSize(4);
    qty.SetFlags(flags);
    return std::pair{std::move(defs), std::move(line_defs)};
  };
  // From {1, 2} to {1, 3} the number of rows stays the same, and without a key nothing tells which
  // row is which, so blame stays silent. From {1, 3} to {1, 3, 4} the count goes from 2 to 3,
  // which gives the one "C Items" row.
  for (const std::vector<int32_t>& quantities : {std::vector<int32_t>{1, 2}, {1, 3}, {1, 3, 4}}) {
    // A flag of 1 makes QTY visible, so the lines have no key field.
    auto [defs, line_defs] = defs_of(1);
    TqelRecordset items;
    items.SetFieldDefs(std::move(line_defs));
    for (const int32_t qty : quantities) items.AppendValues({Variant(qty)});
    TqelRecordset order(TStructureKind::kParameters);
    order.SetFieldDefs(std::move(defs));
    order.SetName("shop.orders.update");
    order.Append();
    order.SetFieldValue(0, Variant(int32_t{4}));
    order.WriteFieldRecordset(1, items);
    order.Post();
    order.First();
    Log().Write("ana", "root", order, nullptr, 2, EncodeDate(2026, 3, 10));
  }
  const auto rows = Log().Blame("shop.orders.update", "4");
  EXPECT_EQ(BlameLines(*rows),
            (std::vector<std::string>{"N " + Ansi("Criação") + " > update", "C Items > update"}));
}

TEST_F(TransactionLogQueryTest, BlameRefusesAChainThatDoesNotGoBackwards) {
  // The newest record of order 1 made to point at itself.
  TqelTransactionLogIndex* index = TransactionLogIndexes().Acquire(folder_ / "translog/translog_2026-03.idx");
  int32_t newest = 0;
  ASSERT_TRUE(index->Find(TranslogRecordKey("shop.orders.update", "1"), newest));
  TransactionLogIndexes().Release(index);
  // The registry gives up its unused files first, since the bytes are changed below through a
  // separate descriptor.
  TransactionLogFiles().ReleaseUnused();
  const int fd = ::open((folder_ / "translog/translog_2026-03.tlg").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  char bytes[4];
  StoreInt32(bytes, newest);
  // prev_record is the first field of a record, so writing at the record's own offset replaces
  // just that link.
  ASSERT_EQ(::pwrite(fd, bytes, 4, newest), 4);
  ::close(fd);
  // A walk that followed this link would come back to the same record for ever, so blame has to
  // refuse it.
  EXPECT_THROW(Log().Blame("shop.orders.update", "1"), Exception);
  EXPECT_FALSE(CheckTransactionLog(Log()).faults.empty());
}

TEST_F(TransactionLogTest, AnExtensionCallIsRecordedAsTheCallItCarries) {
  // The extension's own call: two rows of order updates (a structure named as its method,
  // as contracts make them), and its one-row result.
  auto inner_defs = std::make_unique<TQELSymbolDefs>();
  inner_defs->SetLibraryName("shop");
  inner_defs->SetFullName("shop.orders.update");
  for (const char* name : {"ID", "QTY"}) {
    TQELSymbolDef& def = inner_defs->AddSymbol(name);
    def.SetFormat('N');
    def.SetSize(4);
  }
  // Two rows in one call, to see how many records such a call leaves.
  TqelRecordset inner(TStructureKind::kParameters);
  inner.SetFieldDefs(std::move(inner_defs));
  inner.AppendValues({Variant(int32_t{12}), Variant(int32_t{7})});
  inner.AppendValues({Variant(int32_t{13}), Variant(int32_t{8})});
  auto inner_result = Form(TStructureKind::kResultFields, "shop.orders.update", {{"TOTAL", 'N', 4}},
                           {Variant(int32_t{99})});
  // Builds the outer form of an extension call, the same way for parameters and result; field
  // names the nested recordset. A null value leaves that field unset, which makes the bare call
  // further down.
  const auto wrapper = [](const char* field, TqelRecordset* value) {
    auto defs = std::make_unique<TQELSymbolDefs>();
    TQELSymbolDef& name = defs->AddSymbol("EXTENSION");
    name.SetFormat('A');
    name.SetSize(40);
    defs->AddSymbol(field).SetFormat('R');
    auto form = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
    form->SetFieldDefs(std::move(defs));
    form->SetName("qelsystem.extensions.execute");
    form->Append();
    form->SetFieldValue(0, Variant(std::string("shop")));
    if (value != nullptr) form->WriteFieldRecordset(1, *value);
    form->Post();
    form->First();
    return form;
  };
  auto params = wrapper("PARAMS_DATA", &inner);
  auto result = wrapper("DATA", inner_result.get());
  // The method is given in capitals to show that the extension call is recognised without regard
  // to case.
  WriteCallRecords(Log(), "QELSYSTEM.EXTENSIONS.EXECUTE", "ana", "root", *params, result.get(), 17,
                   EncodeDate(2026, 3, 10));
  // Without the carried parameters the call itself is recorded.
  auto bare = wrapper("PARAMS_DATA", nullptr);
  WriteCallRecords(Log(), "qelsystem.extensions.execute", "ana", "root", *bare, nullptr, 17,
                   EncodeDate(2026, 3, 11));

  // Each record: its method, the first field of the logged parameter row it was written
  // for, and the first field of the logged result.
  const std::string part = Log().PartName(2026, 3, 0);
  TqelTransactionLogFile* file = TransactionLogFiles().Acquire(part);
  TqelTransactionDataFile* data = TransactionLogData().Acquire(part.substr(0, part.size() - 4) + ".dat");
  std::vector<std::string> seen;
  auto iterator = file->NewIterator();
  for (TTransactionRec record; iterator->Next(record);) {
    // The record holds only the position and size of its block; the block itself is in the part's
    // .dat file.
    const std::string block = data->ReadBlock(record.data_pos, record.data_size);
    TMemoryStream stream;
    stream.WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
    stream.SetPosition(0);
    TqelRecordset logged(TStructureKind::kParameters);
    logged.LoadFromStream(stream, true);
    // The number after the method is how many parameter rows the block holds.
    std::string line = record.method + " " + std::to_string(logged.GetRecordCount());
    // A block is the parameters followed by the result, if there was one. Bytes left over after
    // the first load are therefore the result.
    if (stream.Position() < stream.Size()) {
      TqelRecordset answer(TStructureKind::kResultFields);
      answer.LoadFromStream(stream, true);
      answer.First();
      line += " " + VarToText(answer.GetFieldValue(0));
    }
    seen.push_back(line);
  }
  TransactionLogData().Release(data);
  TransactionLogFiles().Release(file);
  // The two carried rows give two records under the inner method, and each of them holds both rows
  // and the result 99. The bare call gives one record under its own name, with one row and no
  // result.
  EXPECT_EQ(seen, (std::vector<std::string>{"shop.orders.update 2 99", "shop.orders.update 2 99",
                                            "qelsystem.extensions.execute 1"}));
  EXPECT_TRUE(CheckTransactionLog(Log()).faults.empty());
}

TEST_F(TransactionLogTest, RetentionRemovesOlderMonths) {
  const TDateParts now = DecodeDateTime(Now());
  // Months are counted from zero in one number, so going back three crosses a year's end
  // correctly. January 2026 gives 2026 * 12 + 1 - 1 - 3 = 24309, which is year 2025 with remainder
  // 9, that is October 2025.
  const int32_t old_month = now.year * 12 + now.month - 1 - 3;
  Update(1, 1, 1, "ana", EncodeDate(old_month / 12, old_month % 12 + 1, 5));
  Update(1, 1, 2, "ana", Now());
  log_.reset();
  TransactionLogIndexes().ReleaseUnused();
  TransactionLogFiles().ReleaseUnused();
  TransactionLogData().ReleaseUnused();
  // Made on the same folder with a limit of 2, while the old part is three months back: it is gone
  // as soon as the parts are listed.
  TqelTransactionLog kept(folder_ / "translog/translog.tlg", 2, 60000);
  const std::vector<TTranslogPart> parts = kept.ListParts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].month, now.month);
  // Counts all files in the folder, so a data or index file left behind by the removed month would
  // show too.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_ / "translog"),
                          std::filesystem::directory_iterator()),
            3) << "the month kept: its records, data and index";
}

TEST_F(TransactionLogQueryTest, TheCheckerProgramTellsAWholeLogFromADamagedOne) {
  // The checker is a separate process, so the log and its files are closed before it reads them.
  log_.reset();
  TransactionLogIndexes().ReleaseUnused();
  TransactionLogFiles().ReleaseUnused();
  TransactionLogData().ReleaseUnused();
  const std::string folder = folder_ / "translog";
  CheckerRun whole = RunChecker(folder);
  EXPECT_EQ(whole.exit_code, 0) << whole.output;
  // One record in the February part and three in the March part.
  EXPECT_NE(whole.output.find("PARTS 2 RECORDS 4 "), std::string::npos) << whole.output;
  EXPECT_NE(whole.output.find(" FAULTS 0\n"), std::string::npos) << whole.output;
  // A part's file name leads to the same log.
  EXPECT_EQ(RunChecker(folder + "/translog_2026-03.tlg").exit_code, 0);

  // The user chain of the newest March record made to point forwards, at itself.
  const std::string march = folder + "/translog_2026-03.tlg";
  TqelTransactionLogFile* file = TransactionLogFiles().Acquire(march);
  const int64_t newest = file->LastRecord();
  TransactionLogFiles().Release(file);
  TransactionLogFiles().ReleaseUnused();
  const int fd = ::open(march.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  char bytes[4];
  StoreInt32(bytes, static_cast<int32_t>(newest));
  // prev_user is the third 4-byte field of a record, after prev_record and prev_object, hence the
  // 8. The other two chains stay whole, so the checker has to name the user chain.
  ASSERT_EQ(::pwrite(fd, bytes, 4, newest + 8), 4);
  ::close(fd);
  const CheckerRun damaged = RunChecker(folder);
  EXPECT_EQ(damaged.exit_code, 1) << damaged.output;
  EXPECT_NE(damaged.output.find(march + " at " + std::to_string(newest) + ": user chain names no earlier record"),
            std::string::npos)
      << damaged.output;
}

// A part whose record file lost what the broker wrote there: the checker program finds
// the damage and the index keys that now name no record, and the broker writes its next
// records into a new part, leaving the damaged one as it found it.
struct PartDamage {
  // Becomes the end of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  int64_t at;         // where the bytes go; -1 cuts the file after its header
  std::string bytes;
  const char* fault;  // a line of the checker's
};

void PrintTo(const PartDamage& c, std::ostream* os) { *os << c.name; }

class TranslogPartDamage : public TransactionLogTest, public ::testing::WithParamInterface<PartDamage> {};

TEST_P(TranslogPartDamage, IsAFaultAndTheNextRecordsGoToANewPart) {
  const PartDamage& c = GetParam();
  // Three different orders, so the index holds several keys that lose their records together.
  for (int32_t id = 1; id <= 3; ++id) Update(id, 7, id);
  CloseAll();
  const std::string folder = folder_ / "translog";
  const std::string part = folder + "/translog_2026-03.tlg";
  // Shows that the log is whole before the damage, so the faults found later come from it.
  ASSERT_EQ(RunChecker(folder).exit_code, 0);
  if (c.at < 0) {
    ASSERT_EQ(::truncate(part.c_str(), 8), 0);
  } else {
    const int fd = ::open(part.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, c.bytes.data(), c.bytes.size(), c.at), static_cast<ssize_t>(c.bytes.size()));
    ::close(fd);
  }
  // Taken after the damage, to compare with what the next write leaves.
  const std::string damaged = ReadFileBytes(part);

  const CheckerRun checked = RunChecker(folder);
  EXPECT_EQ(checked.exit_code, 1) << checked.output;
  // The fault lies in the header, so it is told at offset 0.
  EXPECT_NE(checked.output.find(part + " at 0: " + c.fault), std::string::npos) << checked.output;
  EXPECT_NE(checked.output.find("names no record"), std::string::npos) << checked.output;

  // The date falls in the same month, so without the damage this record would go to the same part.
  Update(4, 7, 4);
  CloseAll();
  EXPECT_EQ(ReadFileBytes(part), damaged) << "the damaged part is kept as it was";
  const std::string next = folder + "/translog_2026-03-1.tlg";
  ASSERT_TRUE(std::filesystem::exists(next));
  EXPECT_EQ(ReadFileBytes(next).substr(0, 8), std::string("QELTL\0\2\0", 8));
  // A part's file name makes the checker look at the whole log, so the damaged part 0 still gives
  // exit code 1. That the new part has no fault is seen from its name not being in the output.
  const CheckerRun after = RunChecker(next);
  EXPECT_EQ(after.exit_code, 1) << "the damaged part is still told: " << after.output;
  EXPECT_EQ(after.output.find("translog_2026-03-1."), std::string::npos) << after.output;
  const auto rows = Log().Query("", "", 0, 0, "", false);
  ASSERT_EQ(rows->GetRecordCount(), 1) << "the new part's record; nothing is read of the damaged one";
}

// Offsets 0 and 3 fall inside the letters of the header, and offset 6 turns version 2 into 3. The
// version bytes need an explicit length because the second one is zero.
INSTANTIATE_TEST_SUITE_P(
    Damages, TranslogPartDamage,
    ::testing::Values(
        PartDamage{"FirstByteChanged", 0, "X", "the record file's header is damaged"},
        PartDamage{"MagicByteChanged", 3, "\x7f", "the record file's header is damaged"},
        PartDamage{"VersionChanged", 6, std::string("\3\0", 2), "the record file's header is damaged"}),
    [](const auto& info) { return std::string(info.param.name); });

// A part whose record file lost its records while its data and index files kept theirs
// (emptied, cut inside its header, cut after it) is no part this writer started: it is set
// aside whole, under names of its own, and the log goes on in a new part of that name. The
// checker program then finds the log whole, and blame follows the new part's chain.
struct StrangerPart {
  // Becomes the end of the test's name, as above.
  const char* name;
  off_t kept;  // bytes left of the record file
};

void PrintTo(const StrangerPart& c, std::ostream* os) { *os << c.name; }

class TranslogStrangerPart : public TransactionLogTest,
                             public ::testing::WithParamInterface<StrangerPart> {};

TEST_P(TranslogStrangerPart, IsSetAsideAndTheLogGoesOnInANewPart) {
  const StrangerPart& c = GetParam();
  const std::string logs = folder_ / "logs";
  std::filesystem::create_directories(logs);
  // The log folder is one setting for the whole process, so it is kept here and put back at the
  // end for the tests that follow.
  const std::string previous_logs = LogFolder();
  SetLogFolder(logs);
  for (int32_t id = 1; id <= 3; ++id) Update(id, 7, id);
  CloseAll();
  const std::string folder = folder_ / "translog";
  const std::string part = folder + "/translog_2026-03.tlg";
  const std::string stem = folder + "/translog_2026-03";
  ASSERT_EQ(::truncate(part.c_str(), c.kept), 0);
  std::map<std::string, std::string> before;
  // The record file is read after the cut and the other two as the writer left them; all three
  // must turn up unchanged under their new names.
  for (const char* extension : {".tlg", ".dat", ".idx"}) before[extension] = ReadFileBytes(stem + extension);
  // Makes sure the data file has content, since the case is about files that disagree.
  ASSERT_FALSE(before[".dat"].empty());

  // Order 1 again, whose last customer in the cut part was 7. The new values 8 and 9 make it
  // visible which part blame reads.
  Update(1, 8, 10);
  Update(1, 9, 10);
  CloseAll();
  for (const auto& [extension, bytes] : before)
    EXPECT_EQ(ReadFileBytes(stem + ".damaged" + extension), bytes) << extension << " kept as it was";
  EXPECT_EQ(ReadFileBytes(part).substr(0, 8), std::string("QELTL\0\2\0", 8));
  const CheckerRun checked = RunChecker(folder);
  EXPECT_EQ(checked.exit_code, 0) << checked.output;
  // One part with the two new records: the files set aside don't count as a part.
  EXPECT_NE(checked.output.find("PARTS 1 RECORDS 2 "), std::string::npos) << checked.output;
  EXPECT_NE(checked.output.find(" FAULTS 0\n"), std::string::npos) << checked.output;
  const auto blame = Log().Blame("shop.orders.update", "1");
  // The first new write is a creation, and no row goes from 7 to 8, so the new chain has no link
  // into the part set aside.
  EXPECT_EQ(BlameLines(*blame),
            (std::vector<std::string>{"N " + Ansi("Criação") + " > update", "C Customer Id 8>9 update"}));

  // Log lines are written in the background. They must be flushed and the files closed before the
  // folder is read, or the expected line may not be there yet.
  FlushAsyncLogWriter(10000);
  CloseAllLogs();
  SetLogFolder(previous_logs);
  EXPECT_NE(ReadAllFilesUnder(logs).find("TRANSLOG_HEADER_DAMAGED " + part + ": "), std::string::npos);
}

// With 0 and 3 bytes the header itself is gone or cut short; with 8 it is whole and only the
// records are missing.
INSTANTIATE_TEST_SUITE_P(Parts, TranslogStrangerPart,
                         ::testing::Values(StrangerPart{"RecordFileEmptied", 0},
                                           StrangerPart{"HeaderCutToThreeBytes", 3},
                                           StrangerPart{"OnlyTheHeaderLeft", 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// A part whose index names records past the end of its record file (records cut off at
// the end) keeps its records readable where they are; the log goes on in the next part.
TEST_F(TransactionLogTest, RecordsCutOffAtTheEndKeepThePartAsItIs) {
  // The loop value is the quantity here: three updates of the same order, on one chain.
  for (int32_t id = 1; id <= 3; ++id) Update(1, 7, id);
  const std::string part = Log().PartName(2026, 3, 0);
  TqelTransactionLogFile* file = TransactionLogFiles().Acquire(part);
  const int64_t last = file->LastRecord();
  TransactionLogFiles().Release(file);
  CloseAll();
  // Cutting at the start of the last record leaves two whole ones and no torn bytes. The record
  // file looks sound by itself, and only the index, which names an offset that is now the end of
  // the file, tells of the loss.
  ASSERT_EQ(::truncate(part.c_str(), last), 0);
  const std::string cut = ReadFileBytes(part);

  Update(1, 7, 4);
  CloseAll();
  // The part is neither written to nor renamed, so its two records can still be queried.
  EXPECT_EQ(ReadFileBytes(part), cut);
  const std::string next = Log().PartName(2026, 3, 1);
  EXPECT_EQ(ReadFileBytes(next).substr(0, 8), std::string("QELTL\0\2\0", 8));
  EXPECT_EQ(Log().Query("", "", 0, 0, "", false)->GetRecordCount(), 3) << "two kept, one new";
}

// Records cut off after the header leave an index whose keys name no record.
TEST_F(TransactionLogTest, IndexKeysNamingNoRecordAreFaults) {
  for (int32_t id = 1; id <= 2; ++id) Update(id, 7, id);
  log_.reset();
  TransactionLogIndexes().ReleaseUnused();
  TransactionLogFiles().ReleaseUnused();
  TransactionLogData().ReleaseUnused();
  const std::string part = folder_ / "translog/translog_2026-03.tlg";
  // The checker runs straight after the cut, with no write in between: the writer would set such a
  // part aside and the faults would be gone from the log.
  ASSERT_EQ(::truncate(part.c_str(), 8), 0);
  const CheckerRun checked = RunChecker(part);
  EXPECT_EQ(checked.exit_code, 1) << checked.output;
  EXPECT_NE(checked.output.find("RECORDS 0 "), std::string::npos) << checked.output;
  // The object key is the library and object of the method in capitals, the same for all methods
  // of shop.orders.
  EXPECT_NE(checked.output.find("the index's key SHOP.ORDERS names no record"), std::string::npos)
      << checked.output;
}

TEST(TranslogCheckerProgram, WrongUseIsExitCodeTwo) {
  ScratchFolder folder;
  // A path that doesn't exist, a file that is no part, and a folder without a log. Their exit code
  // differs from the 1 that stands for faults in a log.
  for (const std::string& argument : std::vector<std::string>{folder / "missing", folder.WriteFile("x.txt", "x"), folder.Path()}) {
    const CheckerRun run = RunChecker(argument);
    EXPECT_EQ(run.exit_code, 2) << argument << ": " << run.output;
  }
}

// A writer process killed with SIGKILL once it has acknowledged `acks` records (or has
// ended); answers the "<writer> <sequence> <order>" lines it acknowledged.
std::vector<std::string> WriteUntilKilled(const std::string& base, int first_writer, size_t acks) {
  // An empty answer also stands for a failure to start; the caller's check on the number of lines
  // then fails.
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe, so each line it prints is an
  // acknowledgement that arrives here.
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  const std::string writer_text = std::to_string(first_writer);
  std::vector<std::string> arguments = {QEL_TRANSLOG_WRITER_PROGRAM, base, "16", "200", writer_text};
  std::vector<char*> argv;
  // argv points into the strings of arguments, so that vector must not change until the child is
  // started. The list ends with a null pointer, as posix_spawn requires.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent then closes its own write end. While that stayed open, read would never answer 0,
  // and the last loop below would wait for ever.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  if (spawned != 0) {
    ::close(pipe_ends[0]);
    return {};
  }
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto lines = [&] { return static_cast<size_t>(std::count(output.begin(), output.end(), '\n')); };
  bool ended = false;
  // Ends with enough lines, with the end of the child's output, or after 60 seconds, so a writer
  // that hangs can't hang the test.
  while (!ended && lines() < acks && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{pipe_ends[0], POLLIN, 0};
    // Waits a second at most, so the deadline is looked at even when the child prints nothing.
    if (::poll(&wait, 1, 1000) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (got <= 0) ended = true;
    if (got > 0) output.append(buffer, static_cast<size_t>(got));
  }
  ::kill(child, SIGKILL);
  // Waiting for the child also makes sure that it is dead, so nothing more can be written to the
  // pipe or to the log files.
  int status = 0;
  ::waitpid(child, &status, 0);
  // What it acknowledged before it died is still in the pipe.
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(got));
  ::close(pipe_ends[0]);
  std::vector<std::string> acknowledged;
  std::istringstream text(output);
  for (std::string line; std::getline(text, line);) acknowledged.push_back(line);
  return acknowledged;
}

TEST_F(TransactionLogTest, AcknowledgedRecordsSurviveKillsDuringGroupCommits) {
  const std::string base = folder_ / "translog/translog.tlg";
  // The writers of the two runs are numbered from 0 and from 100, which keeps their
  // acknowledgement lines apart.
  std::vector<std::string> acknowledged = WriteUntilKilled(base, 0, 60);
  ASSERT_GE(acknowledged.size(), 60u) << "the first writer acknowledged too little";
  // The second run starts on the files the first one left, its first commit indexing what
  // the first one's last commit had not.
  const std::vector<std::string> second = WriteUntilKilled(base, 100, 60);
  ASSERT_GE(second.size(), 60u) << "the second writer acknowledged too little";
  acknowledged.insert(acknowledged.end(), second.begin(), second.end());

  const CheckerRun checked = RunChecker(folder_ / "translog");
  EXPECT_EQ(checked.exit_code, 0) << checked.output;
  const TTranslogCheck check = CheckTransactionLog(Log());
  EXPECT_TRUE(check.faults.empty()) << check.faults.front();
  // There may be more records than acknowledgements: a kill can fall after a record is written and
  // before its line is printed.
  EXPECT_GE(check.records, static_cast<int64_t>(acknowledged.size()));

  // Every acknowledged write is on the record chain of its order.
  const std::string part = Log().PartName(2026, 3, 0);
  TqelTransactionLogFile* file = TransactionLogFiles().Acquire(part);
  TqelTransactionDataFile* data = TransactionLogData().Acquire(part.substr(0, part.size() - 4) + ".dat");
  TqelTransactionLogIndex* index = TransactionLogIndexes().Acquire(part.substr(0, part.size() - 4) + ".idx");
  std::set<std::string> chained;
  for (int order = 0; order < 6; ++order) {
    int32_t at = 0;
    // An order that no writer has touched has no key and is passed over.
    if (!index->Find(TranslogRecordKey("shop.orders.update", std::to_string(order)), at)) continue;
    // Besides the check that offsets go down, the number of links is bounded as well.
    for (int links = 0; at != 0 && links < 100000; ++links) {
      TTransactionRec record;
      int64_t next = 0;
      ASSERT_TRUE(file->ReadAt(at, record, next));
      ASSERT_LT(record.prev_record, at);
      const std::string block = data->ReadBlock(record.data_pos, record.data_size);
      TMemoryStream stream;
      stream.WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
      stream.SetPosition(0);
      TqelRecordset params(TStructureKind::kParameters);
      params.LoadFromStream(stream, true);
      params.First();
      // Puts the logged parameters together in the form the writer prints, "<writer> <sequence>
      // <order>", so that the two can be compared as text.
      chained.insert(VarToText(params.GetFieldValueByName("WRITER")) + " " +
                     VarToText(params.GetFieldValueByName("SEQ")) + " " + std::to_string(order));
      at = record.prev_record;
    }
  }
  TransactionLogIndexes().Release(index);
  TransactionLogData().Release(data);
  TransactionLogFiles().Release(file);
  size_t missing = 0;
  for (const std::string& ack : acknowledged) {
    // The count goes up only for a line that is not on a chain, because the left side is tested
    // first. The first five are shown one by one and the rest only counted.
    if (chained.count(ack) == 0 && ++missing <= 5) ADD_FAILURE() << "acknowledged but not chained: " << ack;
  }
  EXPECT_EQ(missing, 0u);
}

}  // namespace
}  // namespace qel::test
