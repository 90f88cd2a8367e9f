/*
 * Checks remote method calls made through TqelClientRecordset and the CallMethod helpers, from the
 * request that leaves to the rows or error that come back. A typical test starts a CallServer
 * whose handler keeps the request and picks the reply, names the method with SetStructure, fills a
 * parameter recordset and runs Execute, then checks both sides. Field definitions come from the
 * contract stub, so a method has to be registered there before it is used. The last group puts a
 * request context in place and a hook instead of the server, and the same calls then run without a
 * socket. Log settings, the location cache and the in-process hook are shared by the whole
 * process, so the tests that change them also reset them.
 */
#include "wire/client_recordset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/context_bridge.h"
#include "foundation/fake_log_context.h"
#include "foundation/log_files.h"
#include "platform/program.h"
#include "recordset/date_time.h"
#include "recordset/symbol_def.h"
#include "wire/call_context.h"
#include "wire/call_server_fixture.h"
#include "wire/client_settings_fixture.h"
#include "wire/in_process_call.h"
#include "wire/locator.h"
#include "wire/locator_responder_fixture.h"
#include "wire/loopback_fixture.h"
#include "wire/wire_call.h"

namespace qel {
namespace {

using test::CallReply;
using test::CallRequest;
using test::CallServer;
using test::FieldShape;

// The order counts: tests address these fields by position as well, with ID as 0 and FILTER as 1.
const std::vector<FieldShape> kParams = {{"ID", 'N'}, {"FILTER", 'A', 20}};
const std::vector<FieldShape> kResults = {{"CODE", 'N'}, {"NAME", 'A', 30}};

// The rows a method answers with, as the stream form with definitions.
std::string ResultForm(const std::vector<std::vector<Variant>>& rows) {
  TqelRecordset result;
  result.SetFieldDefs(test::MakeDefs("lib.obj.list", kResults));
  // Values go in by position, CODE first and NAME second. With no rows the form still carries the
  // definitions, which gives the tests a valid but empty result.
  for (const auto& row : rows) result.AppendValues(row);
  return result.SaveToStringWithDefs();
}

// The parameter recordset a request carried.
std::unique_ptr<TqelRecordset> ParametersOf(const CallRequest& request) {
  auto parameters = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
  parameters->SetStructure(request.header.MethodName());
  parameters->LoadFromString(request.parameters);
  // Leaves the cursor on the first row, so callers can read fields at once.
  parameters->First();
  return parameters;
}

// Binary mode keeps the line ends as they are in the file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Registers the methods that several tests share before a test body runs. A test that needs
// another method or another contract type adds it to contracts_ itself, before SetStructure.
class ClientCallTest : public ::testing::Test {
 protected:
  ClientCallTest() {
    contracts_.Add("lib.obj.list", kParams, kResults);
    contracts_.Add("lib.obj.fail", kParams, kResults);
    contracts_.Add("qelsystem.tasks.cancel", kParams, kResults);
  }

  test::ContractStub contracts_;
  test::ClientSettingsScope settings_;  // no forced locator: only addressed calls here
};

TEST_F(ClientCallTest, StructureTakesAddressDataSourceAndMethod) {
  TqelClientRecordset call;
  call.SetStructure("srv1@sales:lib.obj.list");
  EXPECT_EQ(call.GetAddress(), "srv1");
  EXPECT_EQ(call.GetDataSource(), "sales");
  EXPECT_EQ(call.GetMethodName(), "lib.obj.list");
  EXPECT_EQ(call.GetStructureName(), "lib.obj.list");
  EXPECT_EQ(call.GetFieldCount(), 2);
  EXPECT_TRUE(call.IsComplete());
  EXPECT_EQ(call.Header().ReplyKind(), TqelCommandHeader::kReplyRecordset);
}

TEST_F(ClientCallTest, AddressedCallReturnsTheServersRecordset) {
  CallRequest seen;
  CallServer server([&](const CallRequest& request) {
    seen = request;
    // Kind 1 marks a reply that holds the whole result; kind 0, used further down, leaves the call
    // incomplete.
    return CallReply{1, ResultForm({{int32_t{1}, "one"}, {int32_t{2}, "two"}})};
  });
  TqelClientRecordset call;
  call.SetStructure(server.Address() + "@sales:lib.obj.list");
  TqelRecordset parameters(TStructureKind::kParameters);
  parameters.SetStructure("lib.obj.list");
  parameters.AppendValues({int32_t{42}, "abc"});
  call.Execute(&parameters);

  EXPECT_FALSE(call.GetError()) << call.GetErrorMessage();
  ASSERT_EQ(call.GetRecordCount(), 2);
  call.First();
  EXPECT_EQ(call.GetFieldValueByName("CODE"), Variant(int32_t{1}));
  EXPECT_EQ(call.GetFieldValueByName("NAME"), Variant("one"));
  call.Last();
  EXPECT_EQ(call.GetFieldValueByName("NAME"), Variant("two"));
  // Stepping past the second of two rows reaches the end, because the reply was complete.
  call.Next();
  EXPECT_TRUE(call.GetEof());
  EXPECT_TRUE(call.IsComplete());
  EXPECT_EQ(call.Pending(), 0);

  // What went on the wire.
  EXPECT_EQ(seen.header.MethodName(), "lib.obj.list");
  EXPECT_EQ(seen.header.InterfaceVersion(), 3);
  // A call without a page size sends zeros for mode, rows per reply and rows received; compare the
  // paged call below, which sends mode 3.
  EXPECT_EQ(seen.header.ReplyKind(), 0);
  EXPECT_EQ(seen.header.CallMode(), 0);
  EXPECT_EQ(seen.header.RowsPerReply(), 0);
  EXPECT_EQ(seen.header.RowsReceived(), 0);
  EXPECT_EQ(seen.header.Compression(), 0);
  EXPECT_GE(seen.header.CallId(), 0);
  // The client's header keeps the id it sent even after the reply has been read.
  EXPECT_EQ(call.Header().CallId(), seen.header.CallId());
  const auto sent = ParametersOf(seen);
  // The data source "sales" travels as a tag of the parameter recordset, not as a field of the
  // command header.
  EXPECT_EQ(sent->Tags().GetTag("QELREQUEST/DEFAULTDS/1.0"), "sales");
  ASSERT_EQ(sent->GetRecordCount(), 1);
  EXPECT_EQ(sent->GetFieldValueByName("ID"), Variant(int32_t{42}));
  EXPECT_EQ(sent->GetFieldValueByName("FILTER"), Variant("abc"));
}

// Execute writes a pending edit or a pending new row into the caller's recordset before it sends.
// Both requests are kept, so the first can show two rows with the edited 99 and the second the
// same rows plus the 3 that was never posted.
TEST_F(ClientCallTest, AnEditedRowIsSentAsEdited) {
  std::vector<CallRequest> seen;
  CallServer server([&](const CallRequest& request) {
    seen.push_back(request);
    return CallReply{1, ResultForm({})};
  });
  TqelClientRecordset call;
  call.SetStructure(server.Address() + "@lib.obj.list");
  TqelRecordset parameters(TStructureKind::kParameters);
  parameters.SetStructure("lib.obj.list");
  parameters.AppendValues({int32_t{1}, "first"});
  parameters.AppendValues({int32_t{2}, "second"});
  parameters.First();
  parameters.SetFieldValue(0, Variant(int32_t{99}));  // an edit of row 1, not posted
  call.Execute(&parameters);
  // A new row left pending is written before sending as well.
  parameters.Append();
  parameters.SetFieldValue(0, Variant(int32_t{3}));
  call.Execute(&parameters);

  ASSERT_EQ(seen.size(), 2u);
  const auto first = ParametersOf(seen[0]);
  ASSERT_EQ(first->GetRecordCount(), 2);
  EXPECT_EQ(first->GetFieldValueByName("ID"), Variant(int32_t{99}));
  EXPECT_EQ(first->GetFieldValueByName("FILTER"), Variant("first"));
  first->Next();
  EXPECT_EQ(first->GetFieldValueByName("ID"), Variant(int32_t{2}));
  const auto second = ParametersOf(seen[1]);
  ASSERT_EQ(second->GetRecordCount(), 3);
  EXPECT_EQ(second->GetFieldValueByName("ID"), Variant(int32_t{99}));
  second->Last();
  EXPECT_EQ(second->GetFieldValueByName("ID"), Variant(int32_t{3}));
  // The caller's recordset holds the edit too.
  parameters.First();
  EXPECT_EQ(parameters.GetFieldValueByName("ID"), Variant(int32_t{99}));
}

// Parameters with a key field: a plain one, or a nested recordset whose rows carry the
// keys in their own key field or in "ITEM".
struct KeyCase {
  // Becomes the last part of the method name and also the name of the test case, so it may hold
  // only letters, digits and underscores.
  const char* name;
  // The contract's type, which decides how many rows give keys: with 2 the first row alone, with
  // 17 all of them.
  uint8_t type;
  char key_letter;           // 'N' plain key, 'R' nested
  const char* nested_key;    // the nested field that carries the values
  uint16_t nested_flags;     // its flags (0x0004: key)
  // The values in the order of the rows, and within a row in the order of the nested rows.
  std::vector<Variant> expected;
};

// GoogleTest finds this by its name and prints the case's name in messages instead of the raw
// bytes of the struct.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// Joins the shared contracts with the parameter interface, so each KeyCase runs with a fresh
// registry.
class KeyValuesTest : public ClientCallTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyValuesTest, AreTakenFromTheParameters) {
  const KeyCase& c = GetParam();
  const std::string method = std::string("lib.obj.") + c.name;
  contracts_.Add(method, kParams, kResults, c.type);
  // Kind 3 carries no recordset, so the result plays no part in the keys that are checked.
  CallServer server([&](const CallRequest&) { return CallReply{3, ""}; });

  // The definitions are built by hand because the registered parameters have no KEY field: the
  // keys must come from the recordset passed to Execute, not from the contract.
  auto defs = test::MakeDefs(method, {});
  TQELSymbolDef& key = defs->AddSymbol("KEY");
  key.SetFormat(c.key_letter);
  key.SetFlags(0x0004);
  if (c.key_letter == 'R') {
    // OTHER stands before the carrier and is filled with -1, so code that simply took the first
    // nested field would show up as -1 among the keys.
    TQELSymbolDef& other = key.GetRecordDefs().AddSymbol("OTHER");
    other.SetFormat('N');
    other.SetSize(4);
    TQELSymbolDef& carrier = key.GetRecordDefs().AddSymbol(c.nested_key);
    carrier.SetFormat('N');
    carrier.SetSize(4);
    carrier.SetFlags(c.nested_flags);
  } else {
    key.SetSize(4);
  }
  TqelRecordset parameters(TStructureKind::kParameters);
  parameters.SetFieldDefs(std::move(defs));
  // Plain keys become 5 and 6. Nested ones become 1 and 2 in the first row, 11 and 12 in the
  // second.
  for (int32_t row = 0; row < 2; ++row) {
    parameters.Append();
    if (c.key_letter == 'R') {
      TqelRecordset items(TStructureKind::kParameters);
      items.SetFieldDefs(test::MakeDefs(method, {{"OTHER", 'N', 4}, {c.nested_key, 'N', 4}}));
      items.AppendValues({int32_t{-1}, int32_t{row * 10 + 1}});
      items.AppendValues({int32_t{-1}, int32_t{row * 10 + 2}});
      // The nested rows go into the row opened by Append, so this has to happen before Post.
      parameters.WriteFieldRecordset(0, items);
    } else {
      parameters.SetFieldValue(0, Variant(int32_t{row + 5}));
    }
    parameters.Post();
  }
  TqelClientRecordset call;
  call.SetStructure(server.Address() + "@" + method);
  call.Execute(&parameters);
  // KEY is found as the key field in every case, even in "nested_none", where it yields no values.
  EXPECT_EQ(call.GetKeyFieldName(), "KEY");
  EXPECT_EQ(call.GetKeyValues(), c.expected);
}

// "update" and "batch" differ in type alone, and so in one key against two. A nested field counts
// as carrier if it has the key flag or is called ITEM; "nested_none" has neither, so its list
// stays empty.
INSTANTIATE_TEST_SUITE_P(
    Types, KeyValuesTest,
    ::testing::Values(
        KeyCase{"update", 2, 'N', "", 0, {Variant(int32_t{5})}},
        KeyCase{"batch", 17, 'N', "", 0, {Variant(int32_t{5}), Variant(int32_t{6})}},
        KeyCase{"nested_key", 17, 'R', "CODE", 0x0004,
                {Variant(int32_t{1}), Variant(int32_t{2}), Variant(int32_t{11}), Variant(int32_t{12})}},
        KeyCase{"nested_item", 17, 'R', "ITEM", 0,
                {Variant(int32_t{1}), Variant(int32_t{2}), Variant(int32_t{11}), Variant(int32_t{12})}},
        KeyCase{"nested_none", 17, 'R', "CODE", 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientCallTest, ServerNowAsksTheServerWhenTheContractsKnowTheMethod) {
  const TDateTime local_before = Now();
  EXPECT_GE(ServerNow("127.0.0.1:1"), local_before);  // unknown method: the local clock
  // Dates are counted in days: ServerDate is the whole part and ServerTime the fraction below 1,
  // so the tolerance of 1.0 further down is one day.
  EXPECT_EQ(ServerDate(), std::floor(ServerDate()));
  EXPECT_GE(ServerTime(), 0.0);
  EXPECT_LT(ServerTime(), 1.0);
  EXPECT_NEAR(ServerDate() + ServerTime(), Now(), 1.0);

  // From here on the contracts know the method, and ServerNow sends a real request. The name is
  // registered in lower case while the request carries it in upper case.
  contracts_.Add("qelsystem.system.now", {}, {{"NOW", 'H'}});
  // A moment in 2001 cannot be mistaken for the local clock, so a match proves that the server's
  // answer was used.
  const TDateTime server_time = EncodeDate(2001, 2, 3) + EncodeTime(4, 5, 6, 0);
  CallServer server([&](const CallRequest& request) {
    EXPECT_EQ(request.header.MethodName(), "QELSYSTEM.SYSTEM.NOW");
    TqelRecordset result;
    result.SetFieldDefs(test::MakeDefs("qelsystem.system.now", {{"NOW", 'H'}}));
    result.AppendValues({Variant::Date(server_time)});
    return CallReply{1, result.SaveToStringWithDefs()};
  });
  // 1e-6 of a day is just under a tenth of a second.
  EXPECT_NEAR(ServerNow(server.Address()), server_time, 1e-6);
}

TEST_F(ClientCallTest, CallWithoutAddressFindsItsServerThroughTheForcedLocator) {
  // An address remembered from an earlier call would bypass the locator. The second clearing, at
  // the end, keeps this server's address from reaching later tests after the server is gone.
  ClearLocationCache();
  CallServer server([&](const CallRequest&) { return CallReply{1, ResultForm({{int32_t{1}, "one"}})}; });
  test::LocatorResponder locator({"#RESPONSE#LIBRARY 0%" + server.Address() + "#END#"});
  // The settings point to the locator's address, so the locator has to be running before they are
  // loaded.
  settings_.Load(test::ForceAddressIni(locator.Address()));
  TqelClientRecordset call;
  call.SetStructure("lib.obj.list");
  TqelRecordset parameters(TStructureKind::kParameters);
  parameters.SetStructure("lib.obj.list");
  parameters.AppendValues({int32_t{1}});
  call.Execute(&parameters);
  EXPECT_FALSE(call.GetError()) << call.GetErrorMessage();
  EXPECT_EQ(call.GetRecordCount(), 1);
  EXPECT_EQ(server.Requests(), 1);
  // One lookup was enough for the call, and the server it named received exactly one request.
  EXPECT_EQ(locator.Requests().size(), 1u);
  ClearLocationCache();
}

TEST_F(ClientCallTest, FailingMethodRaisesTheServersText) {
  const std::string text = "(lib.obj.fail) (Exception) \r\nboom";
  CallServer server([&](const CallRequest&) { return CallReply{2, text}; });
  auto call = std::make_unique<TqelClientRecordset>();
  call->SetStructure(server.Address() + "@lib.obj.fail");
  call->SetRaiseErrors(true);
  TqelRecordset parameters(TStructureKind::kParameters);
  parameters.SetStructure("lib.obj.fail");
  parameters.AppendValues({int32_t{1}});
  // The exception carries the server's text unchanged, line break included, with no prefix from
  // the client.
  try {
    call->Execute(&parameters);
    FAIL() << "no exception";
  } catch (const EqelRemoteError& error) {
    EXPECT_EQ(error.Message(), text);
    EXPECT_EQ(error.ClassName(), "EqelRemoteError");
  }
  // Raising does not replace the error state: flag and text can still be read after the exception
  // was caught, and the call counts as complete.
  EXPECT_TRUE(call->GetError());
  EXPECT_EQ(call->GetErrorMessage(), text);
  EXPECT_TRUE(call->IsComplete());
}

TEST_F(ClientCallTest, WithoutRaiseErrorsTheFailureStaysAsTheErrorState) {
  CallServer server([&](const CallRequest&) { return CallReply{2, "bad"}; });
  TqelClientRecordset call;
  call.SetStructure(server.Address() + "@lib.obj.fail");
  bool done = false;
  // done becomes true only if the callback runs and already finds the error set, so one flag
  // checks both.
  call.SetOnCallDone([&](TqelClientRecordset& sender) { done = sender.GetError(); });
  TqelRecordset parameters(TStructureKind::kParameters);
  parameters.SetStructure("lib.obj.fail");
  parameters.AppendValues({int32_t{1}});
  EXPECT_NO_THROW(call.Execute(&parameters));
  EXPECT_TRUE(done);
  EXPECT_EQ(call.GetErrorMessage(), "bad");
}

TEST_F(ClientCallTest, ReplyOfKindThreeKeepsTheRowsAndIsComplete) {
  int replies = 0;
  CallServer server([&](const CallRequest&) {
    // The first call delivers a row and the second answers with nothing, so the "seven" read at
    // the end must have survived from the first.
    return ++replies == 1 ? CallReply{1, ResultForm({{int32_t{7}, "seven"}})} : CallReply{3, ""};
  });
  TqelClientRecordset call;
  call.SetStructure(server.Address() + "@lib.obj.list");
  TqelRecordset parameters(TStructureKind::kParameters);
  parameters.SetStructure("lib.obj.list");
  parameters.AppendValues({int32_t{1}});
  call.Execute(&parameters);
  call.Execute(&parameters);
  EXPECT_EQ(call.Header().ReplyKind(), TqelCommandHeader::kReplyNothing);
  ASSERT_EQ(call.GetRecordCount(), 1);
  call.First();
  EXPECT_EQ(call.GetFieldValueByName("NAME"), Variant("seven"));
  EXPECT_TRUE(call.IsComplete());
}

// Kind 0 says that more rows may follow. Stepping past the only row received therefore does not
// give Eof, whereas the same step after a reply of kind 1 does.
TEST_F(ClientCallTest, PartialReplyNeverReportsItsEnd) {
  CallServer server([&](const CallRequest&) { return CallReply{0, ResultForm({{int32_t{1}, "a"}})}; });
  TqelClientRecordset call;
  call.SetStructure(server.Address() + "@lib.obj.list");
  call.SetPageSize(1);
  TqelRecordset parameters(TStructureKind::kParameters);
  parameters.SetStructure("lib.obj.list");
  parameters.AppendValues({int32_t{1}});
  call.Execute(&parameters);
  EXPECT_FALSE(call.IsComplete());
  call.First();
  call.Next();
  EXPECT_FALSE(call.GetEof());
}

TEST_F(ClientCallTest, PagedCallSendsModeThreeAndItsPageSize) {
  CallRequest seen;
  CallServer server([&](const CallRequest& request) {
    seen = request;
    return CallReply{1, ResultForm({})};
  });
  TqelClientRecordset call;
  call.SetStructure(server.Address() + "@lib.obj.list");
  // Setting a page size is all it takes to switch the call from mode 0 to mode 3; the 25 goes out
  // as the rows per reply.
  call.SetPageSize(25);
  TqelRecordset parameters(TStructureKind::kParameters);
  parameters.SetStructure("lib.obj.list");
  parameters.AppendValues({int32_t{1}});
  call.Execute(&parameters);
  EXPECT_EQ(seen.header.CallMode(), 3);
  EXPECT_EQ(seen.header.RowsPerReply(), 25);
}

TEST_F(ClientCallTest, CallsAreLoggedAtLevelOneInTheLogLog) {
  testing::TempFolder folder;
  // Folder and level are process-wide, so the old folder is kept and put back, and the level
  // returns to 0.
  const std::string saved_folder = LogFolder();
  SetLogFolder(folder.Path());
  SetGlobalLogLevel(1);
  CallServer server([&](const CallRequest&) { return CallReply{1, ResultForm({})}; });
  TqelClientRecordset call;
  call.SetStructure(server.Address() + "@lib.obj.list");
  TqelRecordset parameters(TStructureKind::kParameters);
  parameters.SetStructure("lib.obj.list");
  parameters.AppendValues({int32_t{1}});
  call.Execute(&parameters);
  // The logs are closed before they are read, so that what was written is in the files and none of
  // them is still held open in the temporary folder.
  CloseAllLogs();
  SetGlobalLogLevel(0);
  SetLogFolder(saved_folder);
  const std::string prefix = platform::ProgramName() + "LOG_";
  std::string logged;
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
    // rfind with position 0 tests whether the file name starts with the prefix. Should there be
    // several such files, their texts are joined.
    if (entry.path().filename().string().rfind(prefix, 0) == 0) logged += ReadAll(entry.path());
  }
  EXPECT_NE(logged.find("QELCLIENT_CALL_START lib.obj.list"), std::string::npos) << logged;
  // The blank after the method name is part of the check: the end line goes on with more text.
  EXPECT_NE(logged.find("QELCLIENT_CALL_END lib.obj.list "), std::string::npos) << logged;
}

TEST_F(ClientCallTest, CancelGivesUpConnectingAfterItsShorterWindow) {
  const std::string address = "127.0.0.1:" + std::to_string(test::ClosedPort());
  TqelClientRecordset call;
  call.SetStructure(address + "@qelsystem.tasks.cancel");
  TqelRecordset parameters(TStructureKind::kParameters);
  parameters.SetStructure("qelsystem.tasks.cancel");
  parameters.AppendValues({int32_t{1}});
  const auto start = std::chrono::steady_clock::now();
  call.Execute(&parameters);
  // This method has to give up sooner than kConnectWindow, the limit the test takes as its upper
  // bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kConnectWindow));
  EXPECT_TRUE(call.GetError());
  // Errors raised on the client's side get a prefix with the method name, unlike texts sent by the
  // server. Execute returns normally, as raising was not switched on.
  EXPECT_EQ(call.GetErrorMessage(), Ansi("Erro chamando qelsystem.tasks.cancel:Não foi possível contectar a ") + address);
}

TEST_F(ClientCallTest, CallMethodSendsValuesByNameOrPosition) {
  std::vector<std::unique_ptr<TqelRecordset>> sent;
  CallServer server([&](const CallRequest& request) {
    sent.push_back(ParametersOf(request));
    return CallReply{1, ResultForm({{int32_t{5}, "five"}})};
  });
  const std::string method = server.Address() + "@lib.obj.list";
  // The names are deliberately in another order than in the contract: "x" must reach FILTER and 9
  // must reach ID. In the call by position below, the 8 goes to the first parameter, ID.
  auto by_name = CallMethod(method, {"FILTER", "ID"}, "", {Variant("x"), Variant(int32_t{9})});
  auto by_position = CallMethod(method, {""}, "", {Variant(int32_t{8}), Variant("")});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->GetFieldValueByName("ID"), Variant(int32_t{9}));
  EXPECT_EQ(sent[0]->GetFieldValueByName("FILTER"), Variant("x"));
  EXPECT_EQ(sent[1]->GetFieldValueByName("ID"), Variant(int32_t{8}));
  // Empty texts go as null.
  EXPECT_TRUE(sent[1]->IsFieldNull(1));
  EXPECT_EQ(by_name->GetRecordCount(), 1);
  // CallMethod switches raising on in the recordset it returns, which is why a failing method
  // surfaces as an exception there.
  EXPECT_TRUE(by_name->GetRaiseErrors());
}

// Texts given for a Boolean parameter: those that mean true (as the expression language
// reads them) go as true, any other as false.
TEST_F(ClientCallTest, CallMethodSendsTextsForBooleansByTheirMeaning) {
  contracts_.Add("lib.obj.flag", {{"FLAG", 'B'}}, kResults);
  std::vector<std::unique_ptr<TqelRecordset>> sent;
  CallServer server([&](const CallRequest& request) {
    sent.push_back(ParametersOf(request));
    return CallReply{1, ResultForm({})};
  });
  const struct {
    const char* text;
    bool expected;
  } cases[] = {{"True", true}, {"TRUE", true}, {"true", true}, {"T", true}, {"t", true},
               {"-1", true},   {"False", false}, {"F", false}, {"0", false}, {"Trueish", false}};
  for (const auto& c : cases) {
    CallMethod(server.Address() + "@lib.obj.flag", {""}, "", {Variant(c.text)});
    // back() on an empty vector is undefined, so the test stops here if no request arrived.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()->GetFieldValueByName("FLAG"), Variant(c.expected)) << c.text;
  }
  EXPECT_EQ(sent.size(), std::size(cases));
}

TEST_F(ClientCallTest, CallMethodWithMismatchedNamesFails) {
  try {
    // Two names stand against three values. The error is about the list and not about reaching
    // "srv", so the count is checked before any connection is tried.
    CallMethod("srv@lib.obj.list", {"ID", "FILTER"}, "", {Variant(int32_t{1}), Variant("a"), Variant("b")});
    FAIL() << "no exception";
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), "Parameter list and names don't match");
  }
}

TEST_F(ClientCallTest, CallMethodRowGivesTheFirstRow) {
  // Captured by reference, so the same server can switch from two rows to none between the calls.
  bool empty = false;
  CallServer server([&](const CallRequest&) {
    return CallReply{1, empty ? ResultForm({}) : ResultForm({{int32_t{5}, "five"}, {int32_t{6}, "six"}})};
  });
  std::vector<Variant> row;
  EXPECT_TRUE(CallMethodRow("lib.obj.list", {}, server.Address(), {Variant(int32_t{1})}, row));
  EXPECT_EQ(row, (std::vector<Variant>{Variant(int32_t{5}), Variant("five")}));
  empty = true;
  EXPECT_FALSE(CallMethodRow("lib.obj.list", {}, server.Address(), {Variant(int32_t{1})}, row));
  // Without a row the function returns false and overwrites the earlier values with one null for
  // each result field, so nothing of 5 and "five" is left over.
  EXPECT_EQ(row, (std::vector<Variant>{Variant(), Variant()}));
}

TEST_F(ClientCallTest, FailingCallMethodRaisesTheRemoteError) {
  CallServer server([&](const CallRequest&) { return CallReply{2, "no such thing"}; });
  EXPECT_THROW(CallMethod("lib.obj.fail", {}, server.Address(), {Variant(int32_t{1})}), EqelRemoteError);
}

// A request context as the broker makes one current while a method runs.
using FakeRequest = testing::FakeLogContext;

class InProcessCallTest : public ClientCallTest {
 protected:
  void SetUp() override { ContextBridge::Instance().UseInProcessStoreForTesting(); }
  // The hooks set by these tests refer to local variables of the test body, so they must not
  // outlive it.
  void TearDown() override { SetInProcessCaller(nullptr); }

  // The scoped contexts take its address, so it has to live longer than they do; as a member it
  // outlasts the test body.
  FakeRequest request_;
};

TEST_F(InProcessCallTest, CallInsideARequestRunsInProcessWithoutTheWire) {
  std::string method, context_text;
  std::unique_ptr<TqelRecordset> sent;
  // Stands in for the server: it notes what it was given and answers with a recordset form in a
  // stream.
  SetInProcessCaller([&](IUnknown& context, const std::string& name, const std::string& text,
                         TStream& parameters) {
    EXPECT_EQ(&context, static_cast<IUnknown*>(&request_));
    method = name;
    context_text = text;
    // Taking Size() bytes in one read relies on the stream standing at its start when the hook is
    // called.
    std::string form(static_cast<std::size_t>(parameters.Size()), '\0');
    parameters.ReadBuffer(form.data(), static_cast<int64_t>(form.size()));
    sent = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
    // No structure is set first, unlike in ParametersOf: the form brings the name along, which is
    // checked below as "lib.obj.list".
    sent->LoadFromString(form);
    TInProcessReply reply;
    auto result = std::make_unique<TMemoryStream>();
    const std::string answer = ResultForm({{int32_t{3}, "three"}});
    result->WriteBuffer(answer.data(), static_cast<int64_t>(answer.size()));
    // The stream is handed over right after writing, without going back to its start, and
    // ownership passes to the reply.
    reply.result = std::move(result);
    return reply;
  });
  // While this object lives, the thread counts as being inside a request, and that sends Execute
  // to the hook.
  ScopedRequestContext inside(&request_);
  ASSERT_TRUE(InServerContext());
  SetThreadCallContext("ctx");
  // Nothing listens at the address: the wire is never touched.
  TqelClientRecordset call;
  call.SetStructure("127.0.0.1:" + std::to_string(test::ClosedPort()) + "@lib.obj.list");
  TqelRecordset parameters(TStructureKind::kParameters);
  parameters.SetStructure("lib.obj.list");
  parameters.AppendValues({int32_t{4}, "f"});
  call.Execute(&parameters);
  // The context text belongs to the thread, so it is cleared before later tests run on it.
  SetThreadCallContext("");

  EXPECT_FALSE(call.GetError()) << call.GetErrorMessage();
  EXPECT_EQ(method, "lib.obj.list");
  EXPECT_EQ(context_text, "ctx");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->GetStructureName(), "lib.obj.list");
  sent->First();
  EXPECT_EQ(sent->GetFieldValueByName("ID"), Variant(int32_t{4}));
  ASSERT_EQ(call.GetRecordCount(), 1);
  call.First();
  EXPECT_EQ(call.GetFieldValueByName("NAME"), Variant("three"));
}

TEST_F(InProcessCallTest, ErrorReplyInProcessIsTheWholeStream) {
  SetInProcessCaller([](IUnknown&, const std::string&, const std::string&, TStream&) {
    TInProcessReply reply;
    reply.kind = TqelCommandHeader::kReplyError;
    auto text = std::make_unique<TMemoryStream>();
    // 10 is the length of the text without its terminator. All of it becomes the error message,
    // with no prefix, as for an error sent over the wire.
    text->WriteBuffer("went wrong", 10);
    reply.result = std::move(text);
    return reply;
  });
  ScopedRequestContext inside(&request_);
  TqelClientRecordset call;
  call.SetStructure("lib.obj.fail");
  TqelRecordset parameters(TStructureKind::kParameters);
  parameters.SetStructure("lib.obj.fail");
  parameters.AppendValues({int32_t{1}});
  call.Execute(&parameters);
  EXPECT_TRUE(call.GetError());
  EXPECT_EQ(call.GetErrorMessage(), "went wrong");
}

TEST_F(InProcessCallTest, FailureNamesAtMostTheFirst114CharactersOfTheMethod) {
  // 8 characters plus 120 make 128, longer than both limits checked below: the message keeps 114
  // of them and the header 100.
  const std::string long_name = "lib.obj." + std::string(120, 'm');
  contracts_.Add(long_name, kParams, kResults);
  // The return type is spelled out because the body only throws, and the compiler would otherwise
  // deduce void.
  SetInProcessCaller([](IUnknown&, const std::string&, const std::string&, TStream&) -> TInProcessReply {
    throw Exception("broken");
  });
  ScopedRequestContext inside(&request_);
  TqelClientRecordset call;
  call.SetStructure(long_name);
  TqelRecordset parameters(TStructureKind::kParameters);
  parameters.SetStructure(long_name);
  parameters.AppendValues({int32_t{1}});
  call.Execute(&parameters);
  EXPECT_EQ(call.GetErrorMessage(), "Erro chamando " + long_name.substr(0, 114) + ":broken");
  EXPECT_EQ(call.Header().MethodName(), long_name.substr(0, 100));
}

}  // namespace
}  // namespace qel
