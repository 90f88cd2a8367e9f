// The road of a request over TCP: a hand-built package reaches the pipeline, runs an
// in-process method and comes back as reply packages, whatever the client sends.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <mutex>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

#include "foundation/ansi.h"
#include "foundation/context_bridge.h"
#include "foundation/crc32.h"
#include "foundation/log_files.h"
#include "foundation/server_settings.h"
#include "platform/program.h"
#include "platform/temp_folder.h"
#include "server/workers/admission.h"
#include "server/pipeline/client_data.h"
#include "contract/library_method.h"
#include "server/listener_fixture.h"
#include "server/seams/null_data_pool.h"
#include "server/pipeline_fixture.h"
#include "server/pipeline/server_command.h"
#include "server/server_errors.h"
#include "server/sessions/session.h"
#include "server/sessions/session_manager.h"
#include "wire/resource_versioner.h"

namespace qel {
namespace {

using test::Bytes;
using test::IntValue;
using test::ParsedForm;
using test::Reply;
using test::RequestSpec;
using test::Row;
using test::WaitUntil;
using test::WireClient;

// GoogleTest builds a new fixture object for each test, so every test here starts with a server of
// its own. Clients local to a test body are destroyed before server_. Registered methods and hooks
// are process-wide and do outlive the server.
class PipelineTest : public ::testing::Test {
 protected:
  int32_t Port() { return server_.Port(); }

  // Every row of a rows result as (ID, NAME, VALUE).
  static void ExpectRows(const ParsedForm& form, int32_t count) {
    // A failed ASSERT leaves just this helper; the calling test continues after it.
    ASSERT_EQ(form.RowCount(), count);
    for (int32_t i = 0; i < count; ++i) {
      const auto row = test::DecodeRow(form.RowAt(i), test::RowsFields());
      ASSERT_TRUE(row.has_value());
      EXPECT_EQ((*row)[0], IntValue(i));
      EXPECT_EQ((*row)[1], test::TextValue("row " + std::to_string(i)));
      // Multiples of 1.5 are exact in binary floating point, so the values can be compared for
      // equality: row 3 must hold exactly 4.5.
      EXPECT_EQ((*row)[2], test::DoubleValue(i * 1.5));
    }
  }

  test::PipelineServer server_;
};

TEST_F(PipelineTest, OneRequestIsAnsweredWithItsResult) {
  WireClient client(Port());
  const auto reply = client.Call(test::RowsRequest(3, 77));
  ASSERT_TRUE(reply.has_value());
  // In these tests kind 1 is a result, kind 2 an error with its text, and kind 3 the answer that
  // the client's cached result is still current.
  EXPECT_EQ(reply->kind, 1);
  EXPECT_EQ(reply->CallId(), 77);
  EXPECT_EQ(reply->MethodName(), "test.pipe.rows");
  ASSERT_TRUE(reply->form.has_value());
  ExpectRows(*reply->form, 3);
}

TEST_F(PipelineTest, RepliesCarryTheResultTags) {
  WireClient client(Port());
  const auto reply = client.Call(test::RowsRequest(1));
  ASSERT_TRUE(reply.has_value() && reply->form.has_value());
  // A missing tag makes at() throw, which GoogleTest reports as a failure. The second tag is
  // checked for presence alone, whatever its value.
  EXPECT_EQ(reply->form->tags.at("TRANSACTION_USED"), "0");
  EXPECT_EQ(reply->form->tags.count("QELRESULT/LOCKWARN/1.0"), 1u);
}

// The parameter goes into the request's compressed flag: false sends the forms plain, true
// compressed.
class CompressionTest : public PipelineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CompressionTest, EveryFieldTypeIsEchoedBack) {
  const std::vector<test::FieldShape> fields = {
      {"I32", 'N', 4, 0},   {"DBL", 'N', 15, 2},  {"AUTO", '+', 4, 0}, {"TXT", 'A', 20, 0},
      {"MEMO", 'A', 0, 0},  {"FLAG", 'B', 0, 0},  {"DAY", 'D', 0, 0},  {"CLOCK", 'T', 0, 0},
      {"STAMP", 'H', 0, 0}, {"MONEY", 'M', 0, 0}, {"BIN", 'I', 0, 0},  {"SBIN", 'I', 8, 0},
      {"NONE", 'A', 10, 0}};
  // Values stand in the order of the fields above. The binary value is built with an explicit
  // length of 4 because its first byte is zero, where a plain literal would end and give an empty
  // string. The last value is absent, not empty, and must come back absent.
  const Row row = {IntValue(-7),
                   test::DoubleValue(3.25),
                   IntValue(41),
                   test::TextValue(Ansi("Olá")),
                   test::TextValue(std::string(300, 'x')),
                   test::BoolValue(true),
                   test::DateValue(738000),
                   test::TimeValue(45296789),
                   test::DateTimeValue(738000, 45296789),
                   test::DoubleValue(12.5),
                   test::TextValue(std::string("\0\1\2\xff", 4)),
                   test::TextValue("\x01\x02\x03"),
                   std::nullopt};
  RequestSpec request = test::MethodRequest("test.pipe.echo", fields, row, fields, 5);
  request.compressed = GetParam();
  WireClient client(Port());
  const auto reply = client.Call(request);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->kind, 1) << reply->text;
  ASSERT_TRUE(reply->form.has_value());
  ASSERT_EQ(reply->form->RowCount(), 1);
  const auto echoed = test::DecodeRow(reply->form->RowAt(0), fields);
  ASSERT_TRUE(echoed.has_value());
  for (size_t i = 0; i < fields.size(); ++i) {
    // A true flag has to come back as something other than false, without fixing its exact
    // encoding. The other types must return the very bytes that were sent.
    if (fields[i].letter == 'B') {
      ASSERT_TRUE((*echoed)[i].has_value());
      EXPECT_NE(*(*echoed)[i], test::BoolValue(false)) << fields[i].name;
    } else {
      EXPECT_EQ((*echoed)[i], row[i]) << fields[i].name;
    }
  }
}

TEST_P(CompressionTest, LargeResultsCrossIntact) {
  // The last row expected is 4999, "row 4999", 7498.5, so a piece lost or swapped on the way shows
  // up in the row checks.
  RequestSpec request = test::RowsRequest(5000, 9, GetParam());
  WireClient client(Port());
  const auto reply = client.Call(request);
  ASSERT_TRUE(reply.has_value() && reply->form.has_value());
  ExpectRows(*reply->form, 5000);
}

// One connection keeps its form memory from request to request: whatever came before, each
// request reads its own parameters and gets its own reply, small ones after large ones
// (past the size kept in memory) and after one whose parameters were not a recordset.
TEST_P(CompressionTest, OneConnectionCarriesFormsOfEverySizeInTurn) {
  const std::vector<test::FieldShape> fields = {{"N", 'N', 4, 0}, {"MEMO", 'A', 0, 0}};
  WireClient client(Port());
  const auto echo = [&](int32_t call, size_t memo) {
    std::string text(memo, '\0');
    // The text depends on position and call number, so bytes left over from an earlier form would
    // be noticed: call 1 starts with "BI", call 2 with "CJ". A step of 7 shares no factor with 26,
    // so the pattern runs through all letters before it repeats.
    for (size_t i = 0; i < memo; ++i) text[i] = static_cast<char>('A' + (i * 7 + call) % 26);
    const Row row = {IntValue(call), test::TextValue(text)};
    RequestSpec request = test::MethodRequest("test.pipe.echo", fields, row, fields, call);
    request.compressed = GetParam();
    const auto reply = client.Call(request);
    ASSERT_TRUE(reply.has_value()) << call;
    ASSERT_EQ(reply->kind, 1) << call << " " << reply->text;
    EXPECT_EQ(reply->CallId(), call);
    ASSERT_TRUE(reply->form.has_value() && reply->form->RowCount() == 1) << call;
    const auto echoed = test::DecodeRow(reply->form->RowAt(0), fields);
    ASSERT_TRUE(echoed.has_value()) << call;
    EXPECT_EQ(*echoed, row) << call;
  };
  const auto rows = [&](int32_t count) {
    const auto reply = client.Call(test::RowsRequest(count, 3, GetParam()));
    ASSERT_TRUE(reply.has_value() && reply->form.has_value()) << count;
    ExpectRows(*reply->form, count);
  };
  echo(1, 10);
  echo(2, 200000);  // past what stays in memory
  echo(3, 40);
  rows(5000);       // a reply past it
  rows(2);
  echo(4, 65000);   // about as much as stays in memory
  echo(5, 70000);
  RequestSpec broken = test::RowsRequest(1, 41);
  (*broken.form)[0] = 2;  // a form version the server does not know
  broken.compressed = GetParam();
  const auto refused = client.Call(broken);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind, 2);
  // Sent over the same connection as the refused request, so both calls also prove that the server
  // read that request to its end and found the start of the next one.
  echo(6, 3);
  rows(1);
}

// Bool() yields false and true, and the name generator makes those words the suffixes of the test
// names.
INSTANTIATE_TEST_SUITE_P(PlainAndCompressed, CompressionTest, ::testing::Bool(),
                         ::testing::PrintToStringParamName());

TEST_F(PipelineTest, SeveralRequestsOfOnePackageAreAcknowledgedOnceAndAnsweredEach) {
  WireClient client(Port());
  ASSERT_TRUE(client.Send(test::Package(
      {test::RowsRequest(1, 11), test::RowsRequest(2, 12), test::RowsRequest(3, 13)})));
  ASSERT_TRUE(client.ReadAck());
  std::set<int32_t> ids;
  for (int i = 0; i < 3; ++i) {
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply.has_value());
    // The reply to the first request must come first. The other two may arrive in either order,
    // which is why the ids are gathered in a set.
    if (i == 0) {
      EXPECT_EQ(reply->CallId(), 11);
    }
    ids.insert(reply->CallId());
    ASSERT_TRUE(reply->form.has_value());
    // The row count is tied to the call id (11 asks for 1 row, 12 for 2, 13 for 3), so a result
    // sent under the wrong id fails here.
    ExpectRows(*reply->form, reply->CallId() - 10);
  }
  EXPECT_EQ(ids, (std::set<int32_t>{11, 12, 13}));
  // Nothing more: one reply per request.
  EXPECT_EQ(client.ReceiveExactly(1, 200), "");
}

TEST_F(PipelineTest, FailingMethodIsAnsweredWithItsErrorText) {
  WireClient client(Port());
  const auto reply = client.Call(test::MethodRequest("test.pipe.fail", {{"A", 'N', 4, 0}},
                                                     {IntValue(1)}, {}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind, 2);
  // The method throws a plain Exception, yet the reply names EqelMethodError: a failure inside a
  // method is reported under that class, with the original message after the line break.
  EXPECT_EQ(reply->text, "(test.pipe.fail) (EqelMethodError) \r\nthe method failed");
  // The connection goes on.
  const auto next = client.Call(test::RowsRequest(1));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->kind, 1);
}

TEST_F(PipelineTest, UnknownMethodIsAnsweredInWindows1252) {
  WireClient client(Port());
  const auto reply = client.Call(test::MethodRequest("test.pipe.nothing", {{"A", 'N', 4, 0}},
                                                     {IntValue(1)}, {}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind, 2);
  // \xe3 is the single Windows-1252 byte for "ã"; in UTF-8 the letter would take two bytes and the
  // comparison would fail. The escape ends before the "o", which is not a hex digit.
  EXPECT_EQ(reply->text,
            "(test.pipe.nothing) (Exception) \r\nInterface test.pipe.nothing n\xe3o encontrada "
            "no servidor");
}

TEST_F(PipelineTest, UnknownMethodDoesNotStopTheNextRequestOfThePackage) {
  WireClient client(Port());
  RequestSpec unknown =
      test::MethodRequest("test.pipe.nothing", {{"A", 'N', 4, 0}}, {IntValue(1)}, {}, 21);
  ASSERT_TRUE(client.Send(test::Package({unknown, test::RowsRequest(2, 22)})));
  ASSERT_TRUE(client.ReadAck());
  std::set<int32_t> kinds_by_id;
  for (int i = 0; i < 2; ++i) {
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply.has_value());
    // The two replies may come in either order, so the expected kind is chosen by call id: 21 is
    // the unknown method, 22 the valid one.
    EXPECT_EQ(reply->kind, reply->CallId() == 21 ? 2 : 1);
    kinds_by_id.insert(reply->CallId());
  }
  // Two different ids mean that both requests were answered, not one of them twice.
  EXPECT_EQ(kinds_by_id.size(), 2u);
}

TEST_F(PipelineTest, RequestMarkedAsErrorKindIsReadAndDropped) {
  WireClient client(Port());
  RequestSpec dropped;
  dropped.call_id = 31;
  dropped.method = "test.pipe.rows";
  // If the server looked for parameters here, it would take the start of request 32 for them, and
  // the reply expected below would not come.
  dropped.reply_kind = 2;  // no parameters follow
  ASSERT_TRUE(client.Send(test::Package({dropped, test::RowsRequest(1, 32)})));
  ASSERT_TRUE(client.ReadAck());
  const auto reply = client.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->CallId(), 32);
  EXPECT_EQ(client.ReceiveExactly(1, 200), "");
}

TEST_F(PipelineTest, PackageWithMoreRequestsThanTheHandlerHoldsGetsErrorReplies) {
  std::vector<RequestSpec> requests;
  // Ids run from 100 to 108. With six requests held, 100 to 105 give results and 106 to 108 are
  // refused one by one, while the package as a whole is still acknowledged.
  for (int32_t i = 0; i < 9; ++i) requests.push_back(test::RowsRequest(1, 100 + i));
  WireClient client(Port());
  ASSERT_TRUE(client.Send(test::Package(requests)));
  ASSERT_TRUE(client.ReadAck());
  int32_t results = 0;
  std::set<int32_t> refused;
  for (int i = 0; i < 9; ++i) {
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply.has_value());
    if (reply->kind == 1) {
      ++results;
      EXPECT_LT(reply->CallId(), 106);
    } else {
      EXPECT_EQ(reply->text,
                "(test.pipe.rows) (EqelServerError) \r\nToo many requests in one package: at "
                "most 6 are run");
      refused.insert(reply->CallId());
    }
  }
  EXPECT_EQ(results, 6);
  EXPECT_EQ(refused, (std::set<int32_t>{106, 107, 108}));
  // The connection still serves.
  EXPECT_TRUE(client.Call(test::RowsRequest(1)).has_value());
}

TEST_F(PipelineTest, ParametersThatAreNoRecordsetFailOnlyTheirRequest) {
  RequestSpec request = test::RowsRequest(1, 41);
  (*request.form)[0] = 2;  // a form version the server does not know
  WireClient client(Port());
  const auto reply = client.Call(request);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind, 2);
  // The class differs from the EqelMethodError of a failing method, because the error arises from
  // reading the parameters.
  EXPECT_EQ(reply->text, "(test.pipe.rows) (EqelRecordsetError) \r\nUnsupported recordset version");
  EXPECT_TRUE(client.Call(test::RowsRequest(1)).has_value());
}

// A package to be sent exactly as it stands, with the name that a failing check prints through
// SCOPED_TRACE.
struct BrokenPackage {
  const char* name;
  std::string bytes;
};

// Drops the four bytes of the end marker. Expects a package at least that long.
std::string WithoutEnd(const std::string& package) {
  return package.substr(0, package.size() - 4);
}

// Each case damages one spot of an otherwise valid package, so a failure points at one check of
// the reader. The last case is built from filler bytes instead.
std::vector<BrokenPackage> BrokenPackages() {
  const std::string good = test::Package({test::RowsRequest(2)});
  const size_t header_at = 12;             // "QEL1", 1002, 132
  // The signature, marker and header length take 4 bytes each, then come 132 bytes of header and a
  // 4-byte marker, which puts the context length at offset 148.
  const size_t context_at = 12 + 132 + 4;  // after marker 1003
  const size_t form_at = context_at + 4 + 1;
  std::vector<BrokenPackage> cases;
  cases.push_back({"cut inside the header", good.substr(0, header_at + 60)});
  cases.push_back({"cut inside the parameters", good.substr(0, form_at + 20)});
  cases.push_back({"no end marker", WithoutEnd(good)});
  std::string forged_context = good;
  // The largest 32-bit signed value, 2147483647, where the package has only a few hundred bytes or
  // fewer to offer.
  forged_context.replace(context_at, 4, Bytes().Int32(0x7FFFFFFF).Str());
  cases.push_back({"forged context length", forged_context});
  std::string short_header = good;
  // Offset 8 is the header length field. 131 is one less than the real length, so a check that
  // merely sets an upper limit would let it through.
  short_header.replace(8, 4, Bytes().Int32(131).Str());
  cases.push_back({"header length other than 132", short_header});
  std::string bad_marker = good;
  // Offset 4 is the first marker after the signature; the abort case below overwrites the same
  // four bytes.
  bad_marker.replace(4, 4, Bytes().Int32(12345).Str());
  cases.push_back({"unknown marker", bad_marker});
  std::string aborted = good;
  aborted.replace(4, 4, Bytes().Int32(-1).Str());
  cases.push_back({"abort marker", aborted});
  // The data block of the form claims far more bytes than follow.
  std::string forged_data = good;
  // The request has no context text, so the form starts 8 bytes after context_at, at 156. From
  // there the length fields are followed: 2 bytes, the tags length, the tags, the definitions
  // length, the definitions, then the data length. With 100 bytes of tags and 50 of definitions,
  // defs_at would be 262 and the data length would stand at 316.
  const size_t form_start = context_at + 4 + 4;  // after marker 1001
  const size_t tags_length = static_cast<size_t>(test::ReadInt32At(forged_data, form_start + 2));
  const size_t defs_at = form_start + 2 + 4 + tags_length;
  const size_t defs_length = static_cast<size_t>(test::ReadInt32At(forged_data, defs_at));
  forged_data.replace(defs_at + 4 + defs_length, 4, Bytes().Int32(0x7FFFFFF0).Str());
  cases.push_back({"forged data length", forged_data});
  RequestSpec compressed = test::RowsRequest(2);
  compressed.compressed = true;
  std::string forged_chunk = WithoutEnd(test::Package({compressed}));
  // Where the end marker stood, a chunk now announces 1073741824 bytes and two follow.
  forged_chunk += Bytes().Int32(1 << 30).Raw("xx").Str();
  cases.push_back({"forged chunk length", forged_chunk});
  cases.push_back({"garbage after the signature", "QEL1" + std::string(64, '\xAB')});
  return cases;
}

TEST_F(PipelineTest, BrokenPackagesEndOnlyTheirOwnConnection) {
  // Opened before the broken packages and kept through all rounds, so each call on it shows that
  // an existing connection survived the failure of another.
  WireClient bystander(Port());
  for (const BrokenPackage& broken : BrokenPackages()) {
    SCOPED_TRACE(broken.name);
    WireClient client(Port());
    ASSERT_TRUE(client.Send(broken.bytes));
    // Ends the sending side, so that a server still waiting for the bytes a cut package lacks sees
    // the end of the stream instead of waiting on.
    client.HalfClose();
    // No acknowledgement followed by silence: the connection ends without one.
    const std::string answer = client.ReceiveExactly(64, 15000);
    EXPECT_EQ(answer.find("RECVOK"), std::string::npos);
    EXPECT_TRUE(client.SeesClose(15000));
    const auto reply = bystander.Call(test::RowsRequest(1));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->kind, 1);
  }
}

TEST_F(PipelineTest, ClientThatDisappearsDuringItsRequestLeavesTheServerServing) {
  // A short interval makes the check for departed clients come round long before pipe.wait would
  // give up by itself after 20 seconds.
  server_.Listener().SetSweepInterval(20);
  {
    WireClient client(Port());
    ASSERT_TRUE(client.Send(test::Package(
        {test::MethodRequest("test.pipe.wait", {{"A", 'N', 4, 0}}, {IntValue(1)}, {})})));
    ASSERT_TRUE(client.ReadAck());
    // Without this wait the reset could arrive before the method started, and the cancellation of
    // a running request would not be tested.
    ASSERT_TRUE(WaitUntil([&] { return server_.Server().RunningCount() == 1; }));
    client.Reset();
  }
  // The detach check cancels the request; nothing is left running.
  EXPECT_TRUE(WaitUntil([&] { return server_.Server().RunningCount() == 0; }));
  WireClient other(Port());
  EXPECT_TRUE(other.Call(test::RowsRequest(1)).has_value());
}

// The acknowledgement may wait to go out with the reply, but only a moment: a request
// that runs on is acknowledged long before the client's wait for it ends.
TEST_F(PipelineTest, RequestThatRunsOnIsAcknowledgedWhileItRuns) {
  server_.Listener().SetSweepInterval(20);
  WireClient client(Port());
  ASSERT_TRUE(client.Send(test::Package(
      {test::MethodRequest("test.pipe.wait", {{"A", 'N', 4, 0}}, {IntValue(1)}, {})})));
  // The method holds its reply back for up to 20 seconds, so an acknowledgement within 2 seconds
  // cannot have waited for that reply.
  ASSERT_TRUE(client.ReadAck(2000));
  EXPECT_EQ(server_.Server().RunningCount(), 1);
  client.Reset();
  EXPECT_TRUE(WaitUntil([&] { return server_.Server().RunningCount() == 0; }));
}

TEST_F(PipelineTest, ClientThatHalfClosesDuringItsRequestStillGetsItsAbortReply) {
  server_.Listener().SetSweepInterval(20);
  WireClient client(Port());
  ASSERT_TRUE(client.Send(test::Package(
      {test::MethodRequest("test.pipe.wait", {{"A", 'N', 4, 0}}, {IntValue(1)}, {})})));
  ASSERT_TRUE(client.ReadAck());
  ASSERT_TRUE(WaitUntil([&] { return server_.Server().RunningCount() == 1; }));
  // The detach check sees the closed side and cancels; the error reply still goes out.
  client.HalfClose();
  // Just the sending side was closed, so the client can still receive.
  const auto reply = client.ReadReply(15000);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind, 2);
  // This is the text WaitMethod throws once CanContinue turns false. It is searched for rather
  // than compared, so the prefix with method and class is left open.
  EXPECT_NE(reply->text.find("Request aborted"), std::string::npos) << reply->text;
}

// Throws something that is not a standard exception, after opening a transaction.
std::atomic<IqelDataPool*> g_thrower_pool{nullptr};

// The added reference keeps the pool alive after the call has ended, so the test can look at its
// state; the test takes the pointer over and must release it. The thrown int is caught by no
// handler for std::exception, only by a catch-all or one for int.
void ThrowNonStandard(IqelInput*, IqelOutput*, IqelDataPool* pool) {
  pool->AddRef();
  g_thrower_pool.store(pool);
  throw 42;
}

TEST_F(PipelineTest, FailingMethodHasItsTransactionRolledBack) {
  // Registers once per process, also when the test is repeated in the same run.
  static const bool registered = [] {
    RegisterLibraryMethod("pipe.throwint", ThrowNonStandard);
    return true;
  }();
  (void)registered;
  WireClient client(Port());
  const auto reply = client.Call(
      test::MethodRequest("test.pipe.throwint", {{"A", 'N', 4, 0}}, {IntValue(1)}, {}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind, 2);
  // Takes the pointer and clears the global in one step, so the reference has a single owner from
  // here on.
  IqelDataPool* pool = g_thrower_pool.exchange(nullptr);
  ASSERT_NE(pool, nullptr);
  auto* null_pool = dynamic_cast<TqelNullDataPool*>(pool);
  ASSERT_NE(null_pool, nullptr);
  EXPECT_EQ(null_pool->TransactionLevel(), 0);
  pool->Release();
  EXPECT_TRUE(client.Call(test::RowsRequest(1)).has_value());
}

// Kept by the data pool of a call as a named object, so that it goes when the pool is
// released; its release waits (bounded) until the test has the call's reply.
struct PoolReleaseProbe {
  std::mutex lock;
  std::condition_variable changed;
  bool reply_seen = false;
  bool released = false;
  bool released_after_reply = false;
};
PoolReleaseProbe g_pool_probe;

// The destructor is the actual probe: it runs when the last reference goes and records whether the
// reply had been seen by then.
class PoolHeldObject final : public RefCounted, public IUnknown {
 public:
  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    if (iid == IID_IUnknown) {
      *object = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }
  ~PoolHeldObject() override {
    std::unique_lock guard(g_pool_probe.lock);
    // If the pool were released before the reply was sent, reply_seen would stay false; the wait
    // then ends after 5 seconds and the test fails instead of hanging. wait_for gives up the lock
    // while it waits, so the test can set the flag.
    g_pool_probe.changed.wait_for(guard, std::chrono::seconds(5),
                                  [] { return g_pool_probe.reply_seen; });
    g_pool_probe.released_after_reply = g_pool_probe.reply_seen;
    g_pool_probe.released = true;
    g_pool_probe.changed.notify_all();
  }
};

void HoldInPool(IqelInput*, IqelOutput*, IqelDataPool* pool) {
  // The temporary ComPtr lets go at the end of the statement, which leaves the object's life to
  // the pool.
  pool->PutNamedObject("probe", ComPtr<IUnknown>(new PoolHeldObject).Get());
}

TEST_F(PipelineTest, ACallsDataPoolIsReleasedAfterItsReplyAndBeforeTheNextRequest) {
  static const bool registered = [] {
    RegisterLibraryMethod("pipe.holdpool", HoldInPool);
    return true;
  }();
  (void)registered;
  WireClient client(Port());
  const auto reply =
      client.Call(test::MethodRequest("test.pipe.holdpool", {{"A", 'N', 4, 0}}, {IntValue(1)}, {}));
  {
    std::lock_guard guard(g_pool_probe.lock);
    // Set before the assertions below, since a failed ASSERT would leave the test and keep the
    // destructor waiting for its full 5 seconds.
    g_pool_probe.reply_seen = true;
    g_pool_probe.changed.notify_all();
  }
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind, 1) << reply->text;
  // The connection's next request runs only once the pool of the last one is gone.
  const auto next = client.Call(test::RowsRequest(2));
  ASSERT_TRUE(next.has_value());
  ExpectRows(*next->form, 2);
  std::lock_guard guard(g_pool_probe.lock);
  // Checked without waiting: the reply to the second request has arrived, and that request may not
  // start before the destructor is done.
  EXPECT_TRUE(g_pool_probe.released);
  EXPECT_TRUE(g_pool_probe.released_after_reply);
}

// "client_is_admin" is a claim: alone it makes no session administrative (only an
// administrator's login does), so two clients claiming it are both served.
TEST_F(PipelineTest, AClaimedAdministrativeSessionIsNotBelieved) {
  // The workstation names differ so that each request leads to a session that can be looked up by
  // its name below.
  const auto context = [](const std::string& workstation) {
    return test::TagBagForm({{"client_is_admin", "1"}, {"client_wsid", workstation}});
  };
  WireClient client(Port());
  for (const char* workstation : {"PC1", "PC2"}) {
    RequestSpec request = test::RowsRequest(1);
    request.context = context(workstation);
    const auto reply = client.Call(request);
    ASSERT_TRUE(reply.has_value()) << workstation;
    EXPECT_EQ(reply->kind, 1) << workstation << ": " << reply->text;
  }
  TqelSessionManager& sessions = server_.Server().SessionManager();
  for (const char* workstation : {"PC1", "PC2"}) {
    TqelSession* session = sessions.FindSession(workstation);
    ASSERT_NE(session, nullptr) << workstation;
    EXPECT_FALSE(session->Administrative()) << workstation;
    // Gives back the session obtained from FindSession, once for each lookup.
    sessions.ReleaseSession(session);
  }
}

TEST_F(PipelineTest, AdmissionLimitsRefuseOrdinaryMethodsButNotSystemOnes) {
  // The admission hook is process-wide. Resetting it in a destructor also covers the early return
  // of a failed ASSERT; otherwise the hook would go on refusing requests in later tests.
  struct Clear {
    ~Clear() { SetAdmissionHook({}); }
  } clear;
  // Refuses whatever it is asked about, so the second request can succeed only if the limit does
  // not apply to its method.
  SetAdmissionHook([](TqelServerCommand&, TClientData&) -> std::unique_ptr<TAdmissionUnit> {
    throw EqelAdmissionError("limit reached");
  });
  WireClient client(Port());
  const auto refused = client.Call(test::RowsRequest(1));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->text, "(test.pipe.rows) (EqelAdmissionError) \r\nlimit reached");
  RequestSpec system = test::RowsRequest(1);
  // Changes the name in the request while the form still says test.pipe.rows. The fixture's
  // default settings open qelsystem.pipe.* to callers without a login, so a missing login does not
  // get in the way.
  system.method = "qelsystem.pipe.rows";
  const auto admitted = client.Call(system);
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(admitted->kind, 1);
}

TEST_F(PipelineTest, PausedServerRunsTheRequestOnceResumed) {
  server_.Server().SetPaused(true);
  WireClient client(Port());
  ASSERT_TRUE(client.Send(test::Package({test::RowsRequest(1)})));
  ASSERT_TRUE(client.ReadAck());
  // A request held back by the pause already counts as running. Waiting for that makes the silence
  // checked next mean "held", not "not yet arrived".
  ASSERT_TRUE(WaitUntil([&] { return server_.Server().RunningCount() == 1; }));
  EXPECT_EQ(client.ReceiveExactly(1, 100), "");
  server_.Server().SetPaused(false);
  const auto reply = client.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind, 1);
}

TEST_F(PipelineTest, NestedCallRunsThroughTheSamePipeline) {
  WireClient client(Port());
  const auto reply = client.Call(test::MethodRequest(
      "test.pipe.nested", {{"COUNT", 'N', 4, 0}}, {IntValue(4)}, test::RowsFields()));
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->kind, 1) << reply->text;
  // NestedMethod writes one row for each record of the inner result, so four rows here mean that
  // the inner call received COUNT 4 and returned four.
  ExpectRows(*reply->form, 4);
}

TEST_F(PipelineTest, ANestedCallRunsInItsCallersSessionWhateverItsContextClaims) {
  WireClient client(Port());
  const auto reply = client.Call(
      test::MethodRequest("test.pipe.claims", {{"A", 'N', 4, 0}}, {IntValue(1)},
                          test::RowsFields()));
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->kind, 1) << reply->text;
  ASSERT_EQ(reply->form->RowCount(), 1);
  const auto row = DecodeRow(reply->form->RowAt(0), test::RowsFields());
  ASSERT_TRUE(row.has_value());
  // ClaimsMethod puts 1 in ID when Invoke filled its session pointer. The field's raw bytes are
  // read as a 32-bit integer.
  EXPECT_EQ(test::ReadInt32At(*(*row)[0], 0), 1) << "the caller's session handle was not set";
  // The caller has no login: no user, no row filter, no ticket reach the nested call.
  EXPECT_EQ((*row)[1], test::TextValue("||"));
}

TEST_F(PipelineTest, KeepAliveLandsBetweenWholeReplies) {
  std::vector<RequestSpec> requests;
  for (int32_t i = 0; i < 6; ++i) {
    requests.push_back(
        test::MethodRequest("test.pipe.ping", {{"A", 'N', 4, 0}}, {IntValue(i)},
                            test::RowsFields(), 200 + i));
  }
  WireClient client(Port());
  ASSERT_TRUE(client.Send(test::Package(requests)));
  ASSERT_TRUE(client.ReadAck());
  for (int i = 0; i < 6; ++i) {
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->kind, 1);
  }
  // All six methods ask the same connection's handler for a keep-alive, yet one ping is expected
  // in total. A ping written into the middle of a reply would have spoilt one of the reads above.
  EXPECT_EQ(client.PingsSeen(), 1);
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// The texts of the log files whose names, after the program's name, begin with the log
// name and "_" and a digit (so "CALLS" does not take "CALLS_SLOW").
std::string LogText(const std::string& folder, const std::string& log_name) {
  std::string text;
  // An empty log name leaves the program's name and "_", which selects the main log.
  const std::string prefix = platform::ProgramName() + log_name + "_";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // The size check makes sure there is a character after the prefix. The cast is needed because
    // isdigit is undefined for negative char values.
    if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size() &&
        std::isdigit(static_cast<unsigned char>(name[prefix.size()]))) {
      // Directory order is unspecified, so the joined text has no fixed order between files;
      // callers should search it for single lines.
      text += testing::ReadFile(entry.path().string());
    }
  }
  return text;
}

TEST(PipelineLogs, FinishedCallsAndFailuresAreLogged) {
  testing::TempFolder folder;
  // The log folder is a process-wide setting, kept here to be put back at the end.
  const std::string previous = LogFolder();
  SetLogFolder(folder.Path());
  ContextBridge::Instance().UseInProcessStoreForTesting();
  {
    test::PipelineServer server;
    WireClient client(server.Port());
    ASSERT_TRUE(client.Call(test::RowsRequest(1, 55)).has_value());
    ASSERT_TRUE(client.Call(test::MethodRequest("test.pipe.fail", {{"A", 'N', 4, 0}},
                                                {IntValue(1)}, {}, 56))
                    .has_value());
    // Raised just around the nested call, whose trace lines are looked for below, and set back to
    // 0 afterwards.
    SetGlobalLogLevel(5);
    ASSERT_TRUE(client.Call(test::MethodRequest("test.pipe.nested", {{"COUNT", 'N', 4, 0}},
                                                {IntValue(4)}, test::RowsFields(), 57))
                    .has_value());
    SetGlobalLogLevel(0);
  }
  // The server is gone by now, so its calls are over. Queued lines have to be written and the
  // files closed before they are read, or the searches below could miss text.
  FlushAsyncLogWriter(10000);
  CloseAllLogs();
  const std::string calls = LogText(folder.Path(), "CALLS");
  EXPECT_NE(calls.find("REQUEST test.pipe.rows ID 55 BY_IP 127.0.0.1 TIME:"), std::string::npos)
      << calls;
  const std::string faults = LogText(folder.Path(), "FAULTS");
  EXPECT_NE(faults.find("REQUEST test.pipe.fail ID 56 BY_IP 127.0.0.1 ERROR:the method failed"),
            std::string::npos)
      << faults;
  // A nested call's trace: its stack, its parameters (a password hidden), its end.
  const std::string main_log = LogText(folder.Path(), "");
  for (const char* line : {"CALL_START STACK:test.pipe.nested > test.pipe.rows",
                           "PARAM_VALUE COUNT=4", "PARAM_VALUE USER_PASSWORD= (hidden)",
                           "CALL_END STACK:test.pipe.nested > test.pipe.rows TIME:"}) {
    EXPECT_NE(main_log.find(line), std::string::npos) << line;
  }
  // The hidden line above shows that the parameter was traced; this shows that its value appears
  // nowhere else in the main log.
  EXPECT_EQ(main_log.find(test::kNestedSecret), std::string::npos);
  SetLogFolder(previous);
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

TEST(PipelineCache, ClientResultStillCurrentIsAnsweredWithoutRunning) {
  // The second argument adds a line to section SERVER and turns the cache on for this server
  // alone; the fixture's destructor drops the setting again.
  test::PipelineServer server("test.*", "cache_enabled=1\n");
  ASSERT_TRUE(server.Server().CacheEnabled());

  const Row row = {IntValue(2)};
  uint32_t crc = 0;
  InitCRC32(crc);
  // The checksum covers the bytes of the parameter row, and the server must come to the same value
  // from the row it receives for the client's result to count as current.
  crc = UpdateCRC32String(test::RowBytes(row), crc);
  const std::string versions = TqelRVersioner::EncodeVersions({{"orders", 0}});
  // The resource versions stay the same in both requests, so the checksum sent is the one thing
  // that decides between them.
  const auto request = [&](uint32_t sent_crc) {
    return test::MethodRequest("test.pipe.rows", {{"COUNT", 'N', 4, 0}}, row,
                               test::RowsFields(), 61,
                               {{"QELCACHE/DATA/1.0", versions},
                                {"QELCACHE/PARAMSCRC/1.0", std::to_string(sent_crc)}});
  };
  WireClient client(server.Port());
  const auto cached = client.Call(request(crc));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->kind, 3);
  EXPECT_FALSE(cached->form.has_value());
  // One off is enough to make the checksum belong to other parameters, so the method runs and
  // returns the two rows asked for.
  const auto changed = client.Call(request(crc + 1));
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->kind, 1);
  ASSERT_TRUE(changed->form.has_value());
  EXPECT_EQ(changed->form->RowCount(), 2);
}

}  // namespace
}  // namespace qel
