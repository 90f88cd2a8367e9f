// The broker's side of the JavaScript line protocol, without node: how lines are read,
// how rows go out as JSON, how rows written by node land in data sets and in the call's
// output, and what each message is answered with.
#include "server/methods/js_invoker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "recordset/date_time.h"
#include "recordset/recordset.h"
#include "recordset/recordset_adapter.h"
#include "recordset/recordset_fixtures.h"
#include "server/seams/null_data_pool.h"
#include "server/pipeline/output.h"

namespace qel {
namespace {

using testing::FieldShape;
using testing::MakeRecordset;

// Feeds scripted lines to the protocol as node would, keeping the replies.
class TScriptedInvoker final : public TJsInvoker {
 public:
  std::vector<std::string> lines;
  std::vector<std::string> replies;

 protected:
  // Takes the place of the run in node and ignores its arguments, because the script in lines is
  // all the input. Invoke on the base class ends up here, so the tests go through the public entry
  // point.
  void InvokeModule(const std::string&, IqelInput*, IqelOutput*, IqelDataPool*) override {
    for (const std::string& line : lines) {
      std::string reply;
      const bool go_on = HandleMessage(line, reply);
      // The reply is kept before go_on is looked at, so the message that ends the call is counted
      // too. If HandleMessage throws, nothing is kept for that line.
      replies.push_back(reply);
      if (!go_on) return;
    }
  }
};

// Builds a data set from literal rows and hands its ownership to the adapter. The rewind matters
// because rows are read from the current position onwards, and appending moves it.
ComPtr<TqelRecordsetAdapter> JsRows(const std::vector<FieldShape>& fields,
                                  const std::vector<std::vector<Variant>>& rows) {
  auto recordset = MakeRecordset(fields, "lib.obj.rows");
  for (const auto& row : rows) recordset->AppendValues(row);
  recordset->First();
  return ComPtr<TqelRecordsetAdapter>(new TqelRecordsetAdapter(std::move(recordset)));
}

TEST(NodeMessage, ReadsTypeHeaderAndPayload) {
  // The third case has "}" and ":" inside the quoted id, so the header cannot simply be cut at the
  // first "}:". In the last case the hyphen comes after the colon and belongs to the payload, so
  // it must not open a header.
  const struct {
    const char* line;
    const char* type;
    const char* request_id;
    const char* payload;
  } cases[] = {
      {"response:[{\"A\":1}]", "response", "", "[{\"A\":1}]"},
      {"fetch-{\"requestId\":\"7\"}:", "fetch", "7", ""},
      {"query-{\"requestId\":\"a:}b\"}:{\"command\":\"x\"}", "query", "a:}b", "{\"command\":\"x\"}"},
      {"output_confirm", "output_confirm", "", ""},
      {"error:{\"message\":\"m-n\"}", "error", "", "{\"message\":\"m-n\"}"},
  };
  for (const auto& c : cases) {
    const TNodeMessage message = TNodeMessage::Parse(c.line);
    EXPECT_EQ(message.type, c.type) << c.line;
    EXPECT_EQ(message.request_id, c.request_id) << c.line;
    EXPECT_EQ(message.payload, c.payload) << c.line;
  }
}

TEST(JsInvoker, RowsGoOutWithEveryTypeEscapedAndTheirRealZone) {
  const auto data = JsRows({{"ID", 'N', 4}, {"PRICE", 'N', 15, 2}, {"NAME", 'A', 40}, {"OK", 'B', 1},
                          {"AT", 'H', 8}, {"NOTE", 'A', 40}},
                         {{Variant(1), Variant(3.5), Variant("a\"b/c'd\xE9\n"), Variant(true),
                           Variant::Date(EncodeDate(2024, 1, 15) + EncodeTime(10, 30, 5, 0)), Variant::Null()}});
  // The expected offset is worked out from the zone of the machine running the test, so the test
  // holds anywhere. tm_year counts from 1900 and tm_mon from 0, so 124 and 0 mean January 2024.
  std::tm local{};
  local.tm_year = 124;
  local.tm_mon = 0;
  local.tm_mday = 15;
  local.tm_hour = 10;
  local.tm_min = 30;
  local.tm_sec = 5;
  // A negative value makes mktime find out whether daylight saving applies on that date; mktime
  // also fills in tm_gmtoff, which is read below.
  local.tm_isdst = -1;
  std::mktime(&local);
  char zone[48];
  // The sign is printed apart from the absolute value so that it appears once: an offset of -12600
  // seconds gives 12600 / 3600 = 3 and 210 % 60 = 30, hence -03:30.
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", local.tm_gmtoff < 0 ? '-' : '+',
                std::labs(local.tm_gmtoff) / 3600, (std::labs(local.tm_gmtoff) / 60) % 60);
  // The single byte E9 must leave as the two UTF-8 bytes C3 A9, while the slash and the apostrophe
  // are escaped.
  EXPECT_EQ(TJsInvoker::WrappedRows(data.Get(), "4"),
            "{\"requestId\":\"4\",\"rows\":[{\"ID\":1, \"PRICE\":3.5, "
            "\"NAME\":\"a\\\"b\\/c\\u0027d\xC3\xA9\\n\", \"OK\":true, \"AT\":\"2024-01-15T10:30:05" +
                std::string(zone) + "\", \"NOTE\":null} ],\"eof\":true}");
}

TEST(JsInvoker, RowsGoOutInBatchesOf250) {
  std::vector<std::vector<Variant>> rows;
  // The values run from 0 to 259, so the first batch ends with 249 and the second holds the ten
  // rows from 250 on.
  for (int i = 0; i < 260; ++i) rows.push_back({Variant(i)});
  const auto data = JsRows({{"N", 'N', 4}}, rows);
  const std::string first = TJsInvoker::WrappedRows(data.Get(), "1");
  EXPECT_NE(first.find("{\"N\":249} ],\"eof\":false}"), std::string::npos);
  EXPECT_EQ(first.find("{\"N\":250}"), std::string::npos);
  // Carries on where WrappedRows left the cursor; both calls share the position of the data set.
  const std::string second = TJsInvoker::RowsToJson(data.Get());
  EXPECT_EQ(second.substr(0, 10), "{\"N\":250},");
  EXPECT_NE(data->GetEof(), kLongFalse);
  // With the cursor at the end, the result is an empty string, not an empty JSON array.
  EXPECT_EQ(TJsInvoker::RowsToJson(data.Get()), "");
}

TEST(JsInvoker, AMethodWithoutParametersGetsNoArgs) {
  // The last dot splits off the function name, and "!" turns into "_" in the module path.
  EXPECT_EQ(TJsInvoker::InvokeLine("sales!east.orders.create", nullptr),
            "invoke:{\"moduleName\":\".\\/sales_east.orders\",\"exportedFunctionName\":\"create\",\"args\":[]}");
}

class JsInvokerWriting : public ::testing::Test {
 protected:
  JsInvokerWriting() {
    result_ = MakeRecordset({{"N", 'N', 4}, {"NAME", 'A', 20}, {"ITEMS", 'R', 0, 0, "lib.obj.items"}},
                            "lib.obj.rows");
    output_ = TqelOutput::Create(*result_);
  }

  // Clears the replies of an earlier run, so one test can call it repeatedly. When Invoke throws
  // there is no return value, and tests look at invoker_.replies instead.
  std::vector<std::string> Run(std::vector<std::string> lines, IqelDataPool* pool = nullptr) {
    invoker_.lines = std::move(lines);
    invoker_.replies.clear();
    invoker_.Invoke("lib.obj.rows", nullptr, output_.Get(), pool ? pool : pool_.Get());
    return invoker_.replies;
  }

  std::unique_ptr<TqelRecordset> result_;
  ComPtr<TqelOutput> output_;
  ComPtr<IqelDataPool> pool_ = TqelNullDataPool::Create();
  TScriptedInvoker invoker_;
};

TEST_F(JsInvokerWriting, TheResponseRowsGoIntoTheOutput) {
  // Rows may come as an array or as one bare object, and both messages add to the same result.
  Run({"output:[{\"N\":1,\"NAME\":\"um\"}]", "response:{\"N\":2,\"NAME\":\"dois \\u00e9\"}"});
  output_->Flush();
  ASSERT_EQ(result_->GetRecordCount(), 2);
  // Record numbers start at 0, so this is the second row, the one from the response.
  result_->SetRecNo(1);
  EXPECT_EQ(result_->GetFieldValue(0).AsInt64(), 2);
  EXPECT_EQ(result_->GetFieldValue(1).AsString(), "dois \xE9");
}

TEST_F(JsInvokerWriting, AnEmptyResponseEndsTheCallWithoutRows) {
  // The one reply belongs to the response itself; the output line after it is never handled.
  EXPECT_EQ(Run({"response:", "output:[{\"N\":1}]"}).size(), 1u);
  output_->Flush();
  EXPECT_EQ(result_->GetRecordCount(), 0);
}

TEST_F(JsInvokerWriting, EachMessageGetsItsAnswerAndFailuresLetTheCallGoOn) {
  const std::vector<std::string> replies =
      Run({"fetch-{\"requestId\":\"9\"}:", "output_confirm-{\"requestId\":\"3\"}:", "something_else:",
           "query-{\"requestId\":\"1\"}:{\"params\":{},\"command\":\"select 1\"}",
           "output:[{\"NOPE\":1}]", "output:[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]", "response:"});
  ASSERT_EQ(replies.size(), 7u);
  EXPECT_EQ(replies[0], "error-{\"requestId\":\"9\"}:{\"message\":\"Request not found\"}");
  EXPECT_EQ(replies[1], "output_confirm-{\"requestId\":\"3\"}:");
  EXPECT_EQ(replies[2], "");
  // rfind with position 0 can only match at the start, so this checks the prefix and leaves the
  // rest of the message free.
  EXPECT_EQ(replies[3].rfind("error:{\"message\":\"No data sources", 0), 0u) << replies[3];
  EXPECT_EQ(replies[4].rfind("error:{\"message\":\"Field \\\"NOPE\\\" does not exists", 0), 0u) << replies[4];
  EXPECT_EQ(replies[5], "error:{\"message\":\"Rows nest deeper than 21 levels\"}");
  EXPECT_EQ(replies[6], "");
}

// node has ended its call once it answers: rows the result cannot take end the call here
// too, instead of an error reply nobody reads.
TEST_F(JsInvokerWriting, AResponseWithAFieldTheResultLacksFailsTheCall) {
  try {
    Run({"response:[{\"N\":1,\"NOPE\":2}]", "response:"});
    ADD_FAILURE() << "the call went on";
  } catch (const EJsError& e) {
    EXPECT_NE(e.Message().find("NOPE"), std::string::npos) << e.Message();
  }
  // The exception leaves HandleMessage before a reply is stored, and the second line is never
  // reached.
  EXPECT_EQ(invoker_.replies.size(), 0u);
}

TEST_F(JsInvokerWriting, AnErrorLineFailsTheCallWithItsMessage) {
  // Covers a message with an escape, a missing message that falls back to a default text, and a
  // payload that is not JSON, where the parser's own text becomes the message.
  const struct {
    const char* line;
    const char* message;
  } cases[] = {
      {"error:{\"message\":\"falhou \\u00e9\"}", "falhou \xE9"},
      {"error:{}", "Erro geral"},
      {"error:oops", "JSON Error:Unexpected character at position 0 - oops on oops"},
  };
  for (const auto& c : cases) {
    try {
      Run({c.line, "response:"});
      ADD_FAILURE() << c.line;
    } catch (const EJsError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

}  // namespace
}  // namespace qel
