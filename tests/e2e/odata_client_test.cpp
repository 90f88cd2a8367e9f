// The sample's OData services through a client library nobody here wrote (npm's
// @odata/client, driven by tests/e2e/odata_check/drive_client.js, logged in by Basic
// credentials): the client reads each service's $metadata with the EDMX parser, and every
// entity set and function import the document declares answers there, with the rows the
// binary port (qelcall) answers for the same method. Query options go as the library writes
// them and as form-encoding clients do ("%24top=1", "+" for a space, "customers%282%29").
// The services: the library "sample" (which a universe of the same name joins) and the
// universe "shop", a copy of the sample's under a name no library has, on a data source of
// its name over the sample's database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include <pugixml.hpp>

#include "e2e/curl_client.h"
#include "e2e/edmx_check.h"
#include "e2e/gateway_settings.h"
#include "e2e/sample_users.h"
#include "contract/interface.h"
#include "contract/interface_lib.h"
#include "contract/interface_registry.h"
#include "foundation/json.h"
#include "foundation/trimmed.h"
#include "recordset/variant_convert.h"

namespace qel::test {
namespace {

using NamedRow = std::map<std::string, std::string>;

// A value of qelcall's table without the padding and column mark of an empty value.
std::string BinaryText(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '|')) text.pop_back();
  return text;
}

// A JSON value as qelcall prints it: texts and whole numbers as they are, null as "".
bool PlainText(const TJSONbase& value, std::string& text) {
  switch (value.GetKind()) {
    case TJSONKind::kNull: text.clear(); return true;
    case TJSONKind::kString: text = VarToText(value.GetValue()); return true;
    case TJSONKind::kInteger: text = VarToText(value.GetValue()); return true;
    default: return false;
  }
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// What the client printed for one step.
struct ClientAnswer {
  int status = 0;
  std::string url;
  std::string error;
  std::string content_type;
  std::string version;
  std::string text;  // the content when it is no JSON
  const TJSONbase* content = nullptr;

  // One entity: an object of members without "value" (nor "error").
  bool Single() const {
    return content != nullptr && content->GetKind() == TJSONKind::kObject && content->GetChild("value") == nullptr &&
           content->GetChild("error") == nullptr;
  }
  // The rows of a collection ("value"), or the one entity, each field's plain value by its
  // lower-cased name.
  std::vector<NamedRow> Rows() const {
    std::vector<NamedRow> rows;
    if (Single()) {
      NamedRow row;
      for (int32_t f = 0; f < content->GetCount(); ++f) {
        std::string text;
        if (content->GetName(f).find("odata.") == std::string::npos && PlainText(*content->GetItem(f), text))
          row[Lower(content->GetName(f))] = text;
      }
      return {row};
    }
    const TJSONbase* value = content != nullptr ? content->GetChild("value") : nullptr;
    if (value == nullptr || value->GetKind() != TJSONKind::kList) return rows;
    for (int32_t i = 0; i < value->GetCount(); ++i) {
      NamedRow row;
      const TJSONbase* item = value->GetItem(i);
      for (int32_t f = 0; f < item->GetCount(); ++f) {
        std::string text;
        if (PlainText(*item->GetItem(f), text)) row[Lower(item->GetName(f))] = text;
      }
      rows.push_back(row);
    }
    return rows;
  }
  int64_t Count() const {
    const TJSONbase* count = content != nullptr ? content->GetChild("odata.count") : nullptr;
    return count != nullptr && count->GetKind() == TJSONKind::kInteger ? count->GetValue().AsInt64() : -1;
  }
  std::string Describe() const {
    return std::to_string(status) + " " + url + (error.empty() ? "" : " (" + error + ")") + "\n" +
           (content != nullptr ? content->GetText() : text);
  }
};

struct Declared {
  std::string name;
  std::string http_method;  // imports only
  std::vector<std::string> names;  // a set's keys, an import's parameters
  std::vector<std::string> properties;  // a set's properties, the properties an import's rows have
};

struct ClientRun {
  std::unique_ptr<TJSONbase> document;
  std::string output;
  std::vector<Declared> sets;
  std::vector<Declared> imports;
  std::vector<ClientAnswer> answers;
  // The service document's text as the client read it before its steps and after them.
  std::string metadata_before;
  std::string metadata_after;
};

class ODataClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QELInterfaces();
    sample_ = new SampleBroker(SampleBroker::kShippedSettings);
    if (!sample_->Made()) return;
    http_port_ = FreePort();
    WriteGatewaySettings(sample_->Folder().Path(),
                         {.port = http_port_, .address = "127.0.0.1", .closed_to_anonymous = true});
    std::filesystem::copy_file(sample_->Folder().Path() + "/mdmeta/sample.mdu",
                               sample_->Folder().Path() + "/mdmeta/shop.mdu");
    // The universe "shop" reads the data source of its name: the sample's database too.
    sample_->WriteDataSources({{"sample", "data/sample.fdb"}, {"castelwyn", "data/sample.fdb"}, {"shop", "data/sample.fdb"}});
    users_error_ = PrepareSampleUsers(*sample_);
    if (!users_error_.empty()) return;
    sample_->Start();
    ready_ = sample_->Started() && WaitForGateway();
    password_ = sample_->Passwords().at("admin");
  }
  static void TearDownTestSuite() {
    sample_->Stop();
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sample_->Made());
    ASSERT_EQ(users_error_, "");
    ASSERT_TRUE(sample_->Started()) << sample_->Folder().Stderr();
    ASSERT_TRUE(ready_) << "the gateway did not answer";
  }

  static HttpReply Curl(const std::string& path, const std::vector<std::string>& arguments = {}) {
    static std::atomic<int> calls = 0;
    return RunCurl(sample_->Folder().Path() + "/curl" + std::to_string(++calls),
                   "http://127.0.0.1:" + std::to_string(http_port_) + path, arguments);
  }
  static HttpReply AsAdmin(const std::string& path, std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.end(), {"-u", "admin:" + password_});
    return Curl(path, arguments);
  }
  static bool WaitForGateway() {
    for (int i = 0; i < 200; ++i) {
      if (Curl("/api/logout").status == 400) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Runs the client on the service with the plan's steps (a JSON list).
  static ClientRun RunClient(const std::string& service, const std::string& version,
                             const std::string& encoding, const std::string& steps) {
    static std::atomic<int> runs = 0;
    const std::string base = sample_->Folder().Path() + "/client" + std::to_string(++runs);
    testing::WriteFile(base + ".json", "{\"version\":\"" + version + "\",\"encoding\":\"" + encoding +
                                           "\",\"steps\":" + steps + "}");
    const std::string command =
        "timeout 300 node " + testing::ShellQuoted(QEL_ODATA_CLIENT_SCRIPT) + " " +
        testing::ShellQuoted("http://127.0.0.1:" + std::to_string(http_port_) + "/api/" + service + "/") +
        " admin " + testing::ShellQuoted(password_) + " " + testing::ShellQuoted(base + ".json") + " 2>" +
        testing::ShellQuoted(base + ".err");
    ClientRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
    ::pclose(pipe);
    try {
      run.document = ParseJSON(run.output);
    } catch (const std::exception& e) {
      run.output += std::string("\n(not JSON: ") + e.what() + ")\n" + testing::ReadFile(base + ".err");
      return run;
    }
    const TJSONbase* metadata = run.document->GetChild("metadata");
    const auto names_of = [](const TJSONbase* list) {
      std::vector<std::string> names;
      for (int32_t i = 0; list != nullptr && i < list->GetCount(); ++i)
        names.push_back(VarToText(list->GetItem(i)->GetValue()));
      return names;
    };
    if (const TJSONbase* sets = metadata != nullptr ? metadata->GetChild("sets") : nullptr)
      for (int32_t i = 0; i < sets->GetCount(); ++i)
        run.sets.push_back({VarToText(sets->GetItem(i)->GetChild("name")->GetValue()), "",
                            names_of(sets->GetItem(i)->GetChild("keys")),
                            names_of(sets->GetItem(i)->GetChild("properties"))});
    if (const TJSONbase* imports = metadata != nullptr ? metadata->GetChild("imports") : nullptr)
      for (int32_t i = 0; i < imports->GetCount(); ++i) {
        const TJSONbase* item = imports->GetItem(i);
        run.imports.push_back({VarToText(item->GetChild("name")->GetValue()),
                               VarToText(item->GetChild("httpMethod")->GetValue()),
                               names_of(item->GetChild("parameters")), names_of(item->GetChild("properties"))});
      }
    for (const auto& [member, text] : {std::pair{"metadataText", &run.metadata_before}, {"metadataTextAfter", &run.metadata_after}})
      if (const TJSONbase* value = run.document->GetChild(member)) *text = VarToText(value->GetValue());
    const TJSONbase* results = run.document->GetChild("results");
    for (int32_t i = 0; results != nullptr && i < results->GetCount(); ++i) {
      const TJSONbase* result = results->GetItem(i);
      ClientAnswer answer;
      if (const TJSONbase* status = result->GetChild("status")) answer.status = static_cast<int>(status->GetValue().AsInt64());
      if (const TJSONbase* url = result->GetChild("url")) answer.url = VarToText(url->GetValue());
      if (const TJSONbase* error = result->GetChild("error")) answer.error = VarToText(error->GetValue());
      if (const TJSONbase* headers = result->GetChild("headers")) {
        answer.content_type = VarToText(headers->GetChild("content-type")->GetValue());
        answer.version = VarToText(headers->GetChild("dataserviceversion")->GetValue());
      }
      if (const TJSONbase* content = result->GetChild("content")) {
        if (content->GetKind() == TJSONKind::kString) answer.text = VarToText(content->GetValue());
        else answer.content = content;
      }
      run.answers.push_back(answer);
    }
    return run;
  }

  // The rows of a method on the binary port, fields by lower-cased name.
  static std::vector<NamedRow> BinaryRows(const std::string& method, const std::vector<std::string>& arguments,
                                     int& exit_code) {
    const CallOutcome outcome = sample_->Call(method, arguments, "admin", password_);
    exit_code = outcome.exit_code;
    std::vector<NamedRow> rows;
    for (const auto& row : outcome.rows) {
      NamedRow lowered;
      for (const auto& [name, value] : row) lowered[Lower(name)] = value;
      rows.push_back(lowered);
    }
    return rows;
  }

  // The client's rows hold the binary port's: the same number, and every field the client
  // answered as a text or a whole number has the binary port's value.
  static void ExpectSameRows(const std::vector<NamedRow>& client, const std::vector<NamedRow>& binary,
                             const std::string& what) {
    ASSERT_EQ(client.size(), binary.size()) << what;
    for (size_t i = 0; i < client.size(); ++i)
      for (const auto& [name, value] : client[i]) {
        const auto found = binary[i].find(name);
        // Dates are written apart: the JSON form against qelcall's local text.
        if (found == binary[i].end() || value.rfind("/Date(", 0) == 0) continue;
        EXPECT_EQ(value, BinaryText(found->second)) << what << " row " << i << " field " << name;
      }
  }

  // Rows in the order of their "id": a universe's rows come in the order of its query.
  static std::vector<NamedRow> ById(std::vector<NamedRow> rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const NamedRow& a, const NamedRow& b) {
      const auto id = [](const NamedRow& row) {
        const auto found = row.find("id");
        return found == row.end() ? 0L : std::atol(BinaryText(found->second).c_str());
      };
      return id(a) < id(b);
    });
    return rows;
  }

  static SampleBroker* sample_;
  static int32_t http_port_;
  static bool ready_;
  static std::string users_error_;
  static std::string password_;
};

SampleBroker* ODataClientTest::sample_ = nullptr;
int32_t ODataClientTest::http_port_ = 0;
bool ODataClientTest::ready_ = false;
std::string ODataClientTest::users_error_;
std::string ODataClientTest::password_;

// Values the sample's read methods are called with, by parameter name, as a V2 client
// writes them; the same values go to qelcall unquoted.
// The method of a library's function import: the import is named after the method, or
// "object_method" when more than one object has a method of that name or the method is
// named like an object.
std::string ImportedMethod(const std::string& library_name, const std::string& import) {
  TQELInterfaceLib& library = QELInterfaces().GetLibrary(library_name);
  std::map<std::string, std::set<std::string>> objects_of;
  std::set<std::string> objects;
  for (std::size_t i = 0; i < library.InterfaceCount(); ++i) {
    objects_of[library.Interface(i).GetMethodName()].insert(library.Interface(i).GetObjectName());
    objects.insert(library.Interface(i).GetObjectName());
  }
  for (std::size_t i = 0; i < library.InterfaceCount(); ++i) {
    TQELInterface& intf = library.Interface(i);
    const std::string name =
        objects_of[intf.GetMethodName()].size() > 1 || objects.count(intf.GetMethodName()) != 0
            ? intf.GetObjectName() + "_" + intf.GetMethodName()
            : intf.GetMethodName();
    if (name == import) return intf.GetFullName();
  }
  return {};
}

const std::map<std::string, std::pair<std::string, std::string>>& ParameterValues() {
  static const std::map<std::string, std::pair<std::string, std::string>> values = {
      {"CITY", {"'Porto'", "Porto"}}, {"ID", {"1", "1"}},          {"CUSTOMER_ID", {"1", "1"}},
      {"COUNT", {"3", "3"}},          {"TEXT", {"'a b+c'", "a b+c"}}, {"TXT", {"'it''s'", "it's"}},
      {"INT", {"7", "7"}},            {"NAME", {"'Ana'", "Ana"}},     {"NAME_", {"'Ana'", "Ana"}}};
  return values;
}

TEST_F(ODataClientTest, EveryReadImportOfTheLibraryAnswersTheBinaryPortsRows) {
  // First the document alone: the plan is made from what it declares.
  const ClientRun declared = RunClient("sample", "v2", "form", "[]");
  ASSERT_FALSE(declared.imports.empty()) << declared.output;
  for (const std::string encoding : {"client", "form"}) {
    std::string steps = "[";
    std::vector<std::pair<std::string, std::vector<std::string>>> calls;  // method, qelcall arguments
    std::set<std::string> imports;
    for (const Declared& import : declared.imports) {
      imports.insert(import.name);
      EXPECT_TRUE(import.http_method == "GET" || import.http_method == "POST") << import.name;
      if (import.http_method != "GET") continue;
      std::string parameters = "{";
      std::vector<std::string> arguments;
      for (const std::string& parameter : import.names) {
        const auto value = ParameterValues().find(parameter);
        if (value == ParameterValues().end()) continue;
        parameters += std::string(parameters.size() > 1 ? "," : "") + "\"" + parameter + "\":\"" +
                      value->second.first + "\"";
        // The binary port names the parameter itself: "NAME_" is how the document declares "NAME".
        arguments.push_back((parameter == "NAME_" ? std::string("NAME") : parameter) + "=" + value->second.second);
      }
      steps += std::string(steps.size() > 1 ? "," : "") + "{\"import\":\"" + import.name +
               "\",\"parameters\":" + parameters + "}}";
      calls.push_back({import.name, arguments});
    }
    steps += "]";
    // The imports every object's methods give: the parameterless ones among them.
    for (const char* name : {"customers_list", "products_list", "roster", "totals", "get", "jsdemo_customers"})
      EXPECT_EQ(imports.count(name), 1u) << name;
    const ClientRun run = RunClient("sample", "v2", encoding, steps);
    ASSERT_EQ(run.answers.size(), calls.size()) << run.output;
    for (size_t i = 0; i < calls.size(); ++i) {
      const ClientAnswer& answer = run.answers[i];
      const std::string full_name = ImportedMethod("sample", calls[i].first);
      ASSERT_FALSE(full_name.empty()) << calls[i].first;
      int exit_code = -1;
      const std::vector<NamedRow> binary = BinaryRows(full_name, calls[i].second, exit_code);
      const std::string what = encoding + " " + calls[i].first + " (" + full_name + "): " + answer.Describe();
      if (exit_code != 0) {
        EXPECT_GE(answer.status, 400) << what;
        continue;
      }
      ASSERT_EQ(answer.status, 200) << what;
      ExpectSameRows(answer.Rows(), binary, what);
    }
  }
}

// Every entity set the library's document declares answers: its own sets by key, as the
// binary port's read method answers the entity; the sets of the universe of the same name
// as the universe's rows. The service root lists the same sets.
TEST_F(ODataClientTest, EveryEntitySetOfTheLibraryAnswers) {
  const ClientRun declared = RunClient("sample", "v4", "client", "[]");
  ASSERT_FALSE(declared.sets.empty()) << declared.output;
  for (const std::string version : {"v2", "v4"})
    for (const std::string encoding : {"client", "form"}) {
      std::string steps = "[";
      std::vector<std::string> listed;
      for (const Declared& set : declared.sets) {
        listed.push_back(set.name);
        steps += std::string(steps.size() > 1 ? "," : "") + "{\"set\":\"" + set.name + "\"" +
                 (set.name == "customer" ? ",\"id\":2" : ",\"options\":{\"format\":\"json\"}") + "}";
      }
      // A key by name, as clients write a compound one.
      steps += ",{\"set\":\"customer\",\"id\":{\"ID\":2}}]";
      for (const char* name : {"customer", "customers", "orders", "products", "calendar"})
        EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
      const ClientRun run = RunClient("sample", version, encoding, steps);
      ASSERT_EQ(run.answers.size(), declared.sets.size() + 1) << run.output;
      int exit_code = -1;
      const std::vector<NamedRow> customer = BinaryRows("sample.customer.read", {"ID=2"}, exit_code);
      ASSERT_EQ(exit_code, 0);
      const std::vector<NamedRow> customers = BinaryRows("sample.customers.list", {}, exit_code);
      const std::vector<NamedRow> products = BinaryRows("sample.products.list", {}, exit_code);
      for (size_t i = 0; i < run.answers.size(); ++i) {
        const std::string name = i < declared.sets.size() ? declared.sets[i].name : "customer";
        const ClientAnswer& answer = run.answers[i];
        const std::string what = version + " " + encoding + " " + name + ": " + answer.Describe();
        ASSERT_EQ(answer.status, 200) << what;
        if (name == "customer") {
          ExpectSameRows(answer.Rows(), customer, what);
        } else if (name == "customers") {
          ExpectSameRows(ById(answer.Rows()), ById(customers), what);
        } else if (name == "products") {
          ExpectSameRows(ById(answer.Rows()), ById(products), what);
        } else {
          EXPECT_FALSE(answer.Rows().empty()) << what;
        }
      }
    }
  // The service root names what the document declares.
  const HttpReply root = AsAdmin("/api/sample?$format=json");
  ASSERT_EQ(root.status, 200) << root.body;
  for (const Declared& set : declared.sets)
    EXPECT_NE(root.body.find("\"" + set.name + "\""), std::string::npos) << set.name << " " << root.body;
  const size_t listed = static_cast<size_t>(std::count(root.body.begin(), root.body.end(), ',')) + 1;
  EXPECT_EQ(listed, declared.sets.size()) << root.body;
  // A universe alone: its root and its document name the same sets.
  const HttpReply shop_root = AsAdmin("/api/shop?$format=json");
  ASSERT_EQ(shop_root.status, 200) << shop_root.body;
  const ClientRun shop = RunClient("shop", "v4", "form", "[]");
  ASSERT_FALSE(shop.sets.empty()) << shop.output;
  std::string shop_sets;
  for (const Declared& set : shop.sets) shop_sets += std::string(shop_sets.empty() ? "" : ",") + "\"" + set.name + "\"";
  EXPECT_EQ(shop_root.body, "{\"d\":{\"EntitySets\":[" + shop_sets + "]}}");
  // The documents an OData tool reads whole.
  for (const std::string service : {"sample", "shop"}) {
    const HttpReply edmx = AsAdmin("/api/" + service + "/$metadata");
    ASSERT_EQ(edmx.status, 200) << edmx.body;
    EXPECT_EQ(EdmxFaults(edmx.body, sample_->Folder().Path() + "/" + service + ".xml"), "") << edmx.body;
    EXPECT_EQ(CountOf(edmx.headers, "DataServiceVersion"), 1) << edmx.headers;
  }
}

// The query options of the universe's entity sets, as the client writes them and as
// form-encoding clients send them; the rows are the binary port's.
TEST_F(ODataClientTest, QueryOptionsOfAUniverseArriveEncoded) {
  int exit_code = -1;
  const std::vector<NamedRow> all = BinaryRows("sample.customers.list", {}, exit_code);
  ASSERT_EQ(exit_code, 0);
  ASSERT_GE(all.size(), 2u);
  const std::vector<NamedRow> porto = BinaryRows("sample.customers.list", {"CITY=Porto"}, exit_code);
  ASSERT_FALSE(porto.empty());
  const std::vector<NamedRow> products = BinaryRows("sample.products.list", {}, exit_code);
  ASSERT_GE(products.size(), 2u);
  for (const std::string service : {"sample"})
    for (const std::string version : {"v2", "v4"})
      for (const std::string encoding : {"client", "form"}) {
        ClientRun run = RunClient(
            service, version, encoding,
            R"([{"set":"customers"},
                {"set":"customers","options":{"filter":"city eq 'Porto'"}},
                {"set":"customers","options":{"top":1,"count":true}},
                {"set":"customers","options":{"top":1}},
                {"set":"customers","options":{"select":["name","city"]}},
                {"set":"orders","options":{"expand":["customers"],"top":2}},
                {"path":"customers/$count"},
                {"set":"customers","id":2},
                {"set":"orders","options":{"expand":["quantity"]}},
                {"import":"products_list","options":{"skip":1,"top":1}}])");
        const std::string where = service + " " + version + " " + encoding + ": ";
        ASSERT_EQ(run.answers.size(), 10u) << run.output;
        for (size_t i = 0; i < 8; ++i) ASSERT_EQ(run.answers[i].status, 200) << where << run.answers[i].Describe();
        // The universe's own order, which $top counts in.
        const std::vector<NamedRow> rows = run.answers.front().Rows();
        ExpectSameRows(ById(rows), ById(all), where + run.answers[0].Describe());
        ASSERT_EQ(rows.size(), all.size());
        run.answers.erase(run.answers.begin());
        ExpectSameRows(ById(run.answers[0].Rows()), ById(porto), where + run.answers[0].Describe());
        ASSERT_EQ(run.answers[1].Rows().size(), 1u) << where << run.answers[1].Describe();
        EXPECT_EQ(run.answers[1].Count(), static_cast<int64_t>(all.size())) << where << run.answers[1].Describe();
        ExpectSameRows(run.answers[2].Rows(), {rows[0]}, where + run.answers[2].Describe());
        for (const NamedRow& row : run.answers[3].Rows()) {
          std::set<std::string> fields;
          for (const auto& [name, value] : row) fields.insert(name);
          EXPECT_EQ(fields, (std::set<std::string>{"city", "name"})) << where << run.answers[3].Describe();
        }
        EXPECT_EQ(run.answers[3].Rows().size(), all.size());
        // Each order with its customer.
        ASSERT_EQ(run.answers[4].Rows().size(), 2u) << where << run.answers[4].Describe();
        const std::string expanded = run.answers[4].content->GetText();
        EXPECT_EQ(CountOf(expanded, "\"customers\":[{"), 2) << where << expanded;
        EXPECT_EQ(Trimmed(run.answers[5].text), std::to_string(all.size())) << where << run.answers[5].Describe();
        EXPECT_TRUE(run.answers[6].Single()) << where << run.answers[6].Describe();
        ExpectSameRows(run.answers[6].Rows(), {ById(all)[1]}, where + run.answers[6].Describe());
        // Only an object the set leads to expands.
        EXPECT_EQ(run.answers[7].status, 400) << where << run.answers[7].Describe();
        // $skip and $top of a method's rows (in the method's order).
        ASSERT_EQ(run.answers[8].status, 200) << where << run.answers[8].Describe();
        ExpectSameRows(run.answers[8].Rows(), {products[1]}, where + run.answers[8].Describe());
        // The JSON answers are of version 3.0, whatever the client accepts.
        EXPECT_EQ(run.answers[0].version, "3.0") << where;
      }
}

// An expanded object's rows read through the client by the names the document declares
// for the object's properties, whole and picked by `$select`, have the values of the
// hand-written join; the member holding them is the only one the document does not
// declare as a property of the set.
TEST_F(ODataClientTest, ExpandedMembersAreReadByTheNamesTheDocumentDeclares) {
  const CallOutcome sql = sample_->Call(
      "qelsystem.direct.passthrough",
      {"DATASOURCE=sample",
       "SCRIPT=select o.ID as ORDER_ID, c.ID as ID, c.NAME as NAME, c.CITY as CITY, upper(c.NAME) as NAME_UPPER "
       "from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID"},
      "admin", password_);
  ASSERT_EQ(sql.exit_code, 0) << sql.error;
  ASSERT_FALSE(sql.rows.empty());
  std::map<std::string, NamedRow> customer_of;  // by the order's id
  for (const auto& row : sql.rows) {
    NamedRow lowered;
    for (const auto& [name, value] : row) lowered[Lower(name)] = BinaryText(value);
    customer_of[lowered.at("order_id")] = lowered;
  }
  for (const std::string version : {"v2", "v4"})
    for (const std::string encoding : {"client", "form"}) {
      const ClientRun run = RunClient("sample", version, encoding,
                                      R"([{"set":"orders","options":{"expand":["customers"]}},
                                          {"set":"orders","options":{"select":["id","customers/city","customers/name"],
                                                                     "expand":["customers"]}}])");
      const std::string where = version + " " + encoding + ": ";
      ASSERT_EQ(run.answers.size(), 2u) << run.output;
      const auto set = [&](const std::string& name) {
        const auto found = std::find_if(run.sets.begin(), run.sets.end(), [&](const Declared& d) { return d.name == name; });
        return found == run.sets.end() ? Declared{} : *found;
      };
      const Declared orders = set("orders");
      const Declared customers = set("customers");
      ASSERT_FALSE(customers.properties.empty()) << run.output;
      const std::set<std::string> declared(customers.properties.begin(), customers.properties.end());
      const std::set<std::string> own(orders.properties.begin(), orders.properties.end());
      const std::vector<std::set<std::string>> wanted = {declared, {"city", "name"}};
      for (size_t step = 0; step < run.answers.size(); ++step) {
        const ClientAnswer& answer = run.answers[step];
        ASSERT_EQ(answer.status, 200) << where << answer.Describe();
        const TJSONbase* value = answer.content != nullptr ? answer.content->GetChild("value") : nullptr;
        ASSERT_NE(value, nullptr) << where << answer.Describe();
        ASSERT_EQ(static_cast<size_t>(value->GetCount()), customer_of.size()) << where << answer.Describe();
        for (int32_t r = 0; r < value->GetCount(); ++r) {
          const TJSONbase& row = *value->GetItem(r);
          for (int32_t m = 0; m < row.GetCount(); ++m)
            EXPECT_TRUE(own.count(row.GetName(m)) != 0 || row.GetName(m) == "customers")
                << where << row.GetName(m) << " " << answer.Describe();
          const TJSONbase* id = row.GetChild("id");
          const TJSONbase* nested = row.GetChild("customers");
          ASSERT_TRUE(id != nullptr && nested != nullptr && nested->GetCount() == 1) << where << answer.Describe();
          const auto expected = customer_of.find(VarToText(id->GetValue()));
          ASSERT_NE(expected, customer_of.end()) << where << answer.Describe();
          const TJSONbase& customer = *nested->GetItem(0);
          std::set<std::string> names;
          for (int32_t m = 0; m < customer.GetCount(); ++m) {
            const std::string name = customer.GetName(m);
            names.insert(name);
            std::string text;
            ASSERT_TRUE(PlainText(*customer.GetItem(m), text)) << where << name;
            const auto column = expected->second.find(name);
            ASSERT_NE(column, expected->second.end()) << where << name;
            EXPECT_EQ(text, column->second) << where << "order " << expected->first << " " << name;
          }
          EXPECT_EQ(names, wanted[step]) << where << answer.Describe();
        }
      }
    }
}

// $top holds in XML as in JSON (the client library reads JSON only).
TEST_F(ODataClientTest, TopHoldsInXml) {
  for (const std::string path : {"/api/sample/customers?%24top=1&%24format=xml", "/api/sample/products/list?$top=1&$format=xml"}) {
    const HttpReply reply = AsAdmin(path);
    ASSERT_EQ(reply.status, 200) << path << reply.body;
    EXPECT_EQ(CountOf(reply.body, "<d:element "), 1) << path << reply.body;
  }
}

// The context URL a JSON answer names is well-formed and answers.
TEST_F(ODataClientTest, TheContextUrlAnswers) {
  for (const std::string path : {"/api/sample/customers?$format=json", "/api/sample/products/list?$format=json"}) {
    const HttpReply reply = AsAdmin(path, {"-H", "MaxDataServiceVersion: 2.0"});
    ASSERT_EQ(reply.status, 200) << path << reply.body;
    const std::string key = "\"odata.metadata\":\"";
    const size_t at = reply.body.find(key);
    ASSERT_NE(at, std::string::npos) << reply.body;
    std::string url = reply.body.substr(at + key.size(), reply.body.find('"', at + key.size()) - at - key.size());
    for (size_t slash; (slash = url.find("\\/")) != std::string::npos;) url.erase(slash, 1);
    const std::string prefix = "http://127.0.0.1:" + std::to_string(http_port_);
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    EXPECT_EQ(url.find("//", prefix.size()), std::string::npos) << url;
    const std::string document = url.substr(prefix.size(), url.find('#') - prefix.size());
    EXPECT_EQ(AsAdmin(document).status, 200) << document;
    EXPECT_NE(reply.headers.find("\nDataServiceVersion: 3.0\r"), std::string::npos) << reply.headers;
  }
}

// A method without parameters runs and answers its rows, by GET and by POST; names and
// values of the query are read decoded, "+" as a space; a quoted literal is its text.
TEST_F(ODataClientTest, MethodsAnswerAsTheBinaryPortDoes) {
  int exit_code = -1;
  const std::vector<NamedRow> products = BinaryRows("sample.products.list", {}, exit_code);
  ASSERT_EQ(exit_code, 0);
  ASSERT_FALSE(products.empty());
  const std::vector<NamedRow> totals = BinaryRows("sample.orders.totals", {}, exit_code);
  ASSERT_FALSE(totals.empty());
  const std::vector<NamedRow> porto = BinaryRows("sample.customers.list", {"CITY=Porto"}, exit_code);
  ASSERT_FALSE(porto.empty());
  struct Case {
    std::string path;
    std::vector<std::string> arguments;
    const std::vector<NamedRow>* rows;
  };
  const std::vector<Case> cases = {
      {"/api/sample/products/list?$format=json", {}, &products},
      {"/api/sample/totals?%24format=json", {"-X", "POST", "-d", "{}"}, &totals},
      {"/api/sample/products_list", {"-X", "POST", "-H", "Content-Type: application/json", "-d", "{}"}, &products},
      {"/api/sample/customers/list?%24format=json&CITY=%27Porto%27", {}, &porto},
      {"/api/sample/customers/list?$format=json&CITY=Por+to", {}, nullptr},
      {"/api/sample/customers_list?$format=json&CITY='Porto'", {}, &porto},
      {"/api/sample/customers%2Flist?$format=json&CITY=Porto", {}, nullptr},
      {"/api/sample/customers/list?$format=json&%43ITY=Porto", {}, &porto},
  };
  for (const Case& c : cases) {
    const HttpReply reply = AsAdmin(c.path, c.arguments);
    if (c.rows == nullptr) {
      // "Por to" names no city; an escaped "/" joins no names.
      EXPECT_TRUE(reply.status == 404 || reply.body.find("\"value\":[]") != std::string::npos)
          << c.path << " " << reply.status << reply.body;
      continue;
    }
    ASSERT_EQ(reply.status, 200) << c.path << reply.body;
    const std::unique_ptr<TJSONbase> body = ParseJSON(reply.body);
    ClientAnswer answer;
    answer.content = body.get();
    ExpectSameRows(answer.Rows(), *c.rows, c.path + " " + reply.body);
  }
  // A method's own path answers a POST with its first row, the entity it made.
  const HttpReply posted = AsAdmin("/api/sample/products/list", {"-X", "POST", "-H", "Content-Type: application/json", "-d", "{}"});
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_NE(posted.body.find("\"id\":" + products.front().at("id") + ","), std::string::npos) << posted.body;
  // "+" is a space, "%2B" a plus.
  const HttpReply echoed = AsAdmin("/api/sample/types_echo?TXT=a+b%2Bc&$format=json");
  ASSERT_EQ(echoed.status, 200) << echoed.body;
  EXPECT_NE(echoed.body.find("\"txt\":\"a b+c\""), std::string::npos) << echoed.body;
}


// The member names of each row of an answer, as written: of each row of a collection, or
// of the one entity (without the document's own members).
std::vector<std::set<std::string>> MemberNames(const ClientAnswer& answer) {
  std::vector<std::set<std::string>> rows;
  const auto names_of = [](const TJSONbase& object) {
    std::set<std::string> names;
    for (int32_t m = 0; m < object.GetCount(); ++m)
      if (object.GetName(m).find("odata.") == std::string::npos) names.insert(object.GetName(m));
    return names;
  };
  if (answer.Single()) return {names_of(*answer.content)};
  const TJSONbase* value = answer.content != nullptr ? answer.content->GetChild("value") : nullptr;
  for (int32_t i = 0; value != nullptr && i < value->GetCount(); ++i) rows.push_back(names_of(*value->GetItem(i)));
  return rows;
}

std::string Joined(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

// No query changes the service: after every kind of query (expanded and selected paths,
// filters, orders, keys, counts, imports, options refused) the service root and
// $metadata of the library and of the universe are what they were before, and every name
// they declare is an identifier.
TEST_F(ODataClientTest, QueriesNeverChangeTheService) {
  const auto documents = [] {
    std::vector<std::string> texts;
    for (const std::string service : {"sample", "shop"})
      for (const std::string& path : {"/api/" + service + "?$format=json", "/api/" + service + "/$metadata"}) {
        const HttpReply reply = AsAdmin(path);
        texts.push_back(std::to_string(reply.status) + " " + reply.body);
      }
    return texts;
  };
  const std::vector<std::string> before = documents();
  for (const std::string& text : before) ASSERT_EQ(text.rfind("200 ", 0), 0u) << text;
  const std::string steps = R"json([
      {"set":"orders","options":{"expand":["customers"]}},
      {"set":"orders","options":{"select":["id","customers/name"],"expand":["customers"]}},
      {"set":"orders","options":{"select":["id","customers/name"]}},
      {"set":"customers","options":{"filter":"city eq 'Porto'","top":1,"skip":1,"count":true}},
      {"raw":"customers?$orderby=name desc"},
      {"set":"customers","id":2},
      {"raw":"customers(id=2)/orders"},
      {"path":"customers/$count"},
      {"raw":"orders?$select=customers/city,quantity"},
      {"raw":"products?$select=name,amount"},
      {"import":"customers_list","parameters":{"CITY":"'Porto'"}},
      {"raw":"customers_list?$filter=id eq 1&$orderby=id&$expand=x"},
      {"raw":"nothing_here(1)"}])json";
  for (const std::string service : {"sample", "shop"})
    for (const std::string version : {"v2", "v4"}) {
      const ClientRun run = RunClient(service, version, "client", steps);
      ASSERT_FALSE(run.metadata_before.empty()) << run.output;
      ASSERT_EQ(run.answers.size(), 13u) << run.output;
      EXPECT_EQ(run.answers[0].status, 200) << service << " " << version << run.answers[0].Describe();
      EXPECT_EQ(run.metadata_after, run.metadata_before) << service << " " << version;
      EXPECT_EQ(documents(), before) << service << " " << version;
    }
  for (const std::string service : {"sample", "shop"}) {
    const HttpReply edmx = AsAdmin("/api/" + service + "/$metadata");
    EXPECT_EQ(edmx.body.find("orders.customers"), std::string::npos) << edmx.body;
    EXPECT_EQ(EdmxFaults(edmx.body, sample_->Folder().Path() + "/after_" + service + ".xml"), "") << edmx.body;
  }
}

// Every name the documents declare is the name a client reads and sends: each row of each
// entity set and of each import a GET runs carries the properties the declared type
// names, by those names; each import is called with the parameters it declares (a
// parameter called "name" is declared "NAME_"), in the query and in a posted body.
TEST_F(ODataClientTest, DeclaredNamesAreTheNamesReadAndAccepted) {
  for (const std::string service : {"sample", "shop"})
    for (const std::string version : {"v2", "v4"}) {
      const ClientRun declared = RunClient(service, version, "client", "[]");
      ASSERT_FALSE(declared.sets.empty()) << declared.output;
      std::string steps = "[";
      std::vector<std::string> what;
      std::vector<std::set<std::string>> wanted;
      for (const Declared& set : declared.sets) {
        steps += std::string(steps.size() > 1 ? "," : "") + "{\"set\":\"" + set.name + "\"" +
                 (set.name == "customer" ? ",\"id\":2" : "") + "}";
        what.push_back("set " + set.name);
        wanted.emplace_back(set.properties.begin(), set.properties.end());
      }
      size_t sets = what.size();
      for (const Declared& import : declared.imports) {
        if (import.http_method != "GET") continue;
        std::string parameters = "{";
        for (const std::string& parameter : import.names) {
          const auto value = ParameterValues().find(parameter);
          if (value == ParameterValues().end()) continue;
          parameters += std::string(parameters.size() > 1 ? "," : "") + "\"" + parameter + "\":\"" +
                        value->second.first + "\"";
        }
        steps += ",{\"import\":\"" + import.name + "\",\"parameters\":" + parameters + "}}";
        what.push_back("import " + import.name);
        wanted.emplace_back(import.properties.begin(), import.properties.end());
      }
      steps += "]";
      const ClientRun run = RunClient(service, version, "client", steps);
      ASSERT_EQ(run.answers.size(), what.size()) << run.output;
      size_t read = 0;
      for (size_t i = 0; i < what.size(); ++i) {
        const ClientAnswer& answer = run.answers[i];
        const std::string where = service + " " + version + " " + what[i] + ": ";
        if (i < sets) {
          ASSERT_EQ(answer.status, 200) << where << answer.Describe();
        }
        if (answer.status != 200) continue;
        const std::vector<std::set<std::string>> rows = MemberNames(answer);
        read += rows.empty() ? 0 : 1;
        for (const std::set<std::string>& row : rows) {
          for (const std::string& name : row)
            EXPECT_EQ(wanted[i].count(name), 1u) << where << name << " is not declared (" << Joined(wanted[i]) << ")";
          // A set's rows carry every property of its type.
          if (i < sets) {
            EXPECT_EQ(row, wanted[i]) << where << answer.Describe();
          }
        }
      }
      EXPECT_GE(read, sets + (declared.imports.empty() ? 0 : 1)) << run.output;
    }
  // The parameter "NAME" of the methods that add a customer, by the name the document
  // declares, in the query and in the body of a POST.
  const ClientRun declared = RunClient("sample", "v4", "client", "[]");
  for (const char* name : {"add", "create"}) {
    const auto import = std::find_if(declared.imports.begin(), declared.imports.end(),
                                     [&](const Declared& d) { return d.name == name; });
    ASSERT_NE(import, declared.imports.end()) << name;
    EXPECT_EQ(import->names, (std::vector<std::string>{"NAME_", "CITY"})) << name;
  }
  const ClientRun run = RunClient("sample", "v4", "client", R"json([
      {"raw":"add?NAME_='Zed'&CITY='Faro'","method":"POST"},
      {"import":"add","parameters":{"NAME_":"Zoe","CITY":"Faro"},"post":true},
      {"import":"create","parameters":{"NAME_":"Zia","CITY":"Faro"},"post":true}])json");
  ASSERT_EQ(run.answers.size(), 3u) << run.output;
  for (const ClientAnswer& answer : run.answers) EXPECT_TRUE(answer.status == 200 || answer.status == 201) << answer.Describe();
  int exit_code = -1;
  std::set<std::string> added;
  for (const NamedRow& row : BinaryRows("sample.customers.list", {"CITY=Faro"}, exit_code)) {
    const std::string who = BinaryText(row.at("name"));
    if (who != "Zed" && who != "Zoe" && who != "Zia") continue;
    added.insert(who);
    EXPECT_EQ(AsAdmin("/api/sample/customer(" + BinaryText(row.at("id")) + ")", {"-X", "DELETE"}).status, 204) << who;
  }
  EXPECT_EQ(added, (std::set<std::string>{"Zed", "Zoe", "Zia"}));
}

// Counts are of all the rows, whatever $skip and $top leave out, on sets and imports; a
// read by key answers the one entity, in either form of the key, or 404, on the library
// and the universe alike; options a method cannot apply are refused by name; only the
// methods that answer alone are declared.
TEST_F(ODataClientTest, CountsAreTotalsAndAKeyReadsOneEntity) {
  int exit_code = -1;
  const std::vector<NamedRow> all = BinaryRows("sample.customers.list", {}, exit_code);
  ASSERT_GE(all.size(), 3u);
  const std::vector<NamedRow> products = BinaryRows("sample.products.list", {}, exit_code);
  ASSERT_GE(products.size(), 2u);
  const std::vector<NamedRow> customer = BinaryRows("sample.customer.read", {"ID=2"}, exit_code);
  ASSERT_EQ(customer.size(), 1u);
  for (const std::string version : {"v2", "v4"}) {
    const ClientRun run = RunClient("sample", version, "client", R"json([
        {"set":"customers","options":{"top":1,"skip":1,"count":true}},
        {"import":"products_list","options":{"top":1,"skip":1,"count":true}},
        {"set":"customer","id":2},
        {"set":"customers","id":2},
        {"raw":"customers(id=2)"},
        {"raw":"customer(ID=2)"},
        {"set":"customers","id":999999},
        {"set":"customer","id":999999},
        {"raw":"customers(name=2)"},
        {"raw":"products_list?$filter=id eq 1&$orderby=id desc&$expand=x"},
        {"raw":"customers/list?$orderby=id"}])json");
    const std::string where = version + ": ";
    ASSERT_EQ(run.answers.size(), 11u) << run.output;
    EXPECT_EQ(run.answers[0].Count(), static_cast<int64_t>(all.size())) << where << run.answers[0].Describe();
    EXPECT_EQ(run.answers[0].Rows().size(), 1u) << where << run.answers[0].Describe();
    EXPECT_EQ(run.answers[1].Count(), static_cast<int64_t>(products.size())) << where << run.answers[1].Describe();
    ExpectSameRows(run.answers[1].Rows(), {products[1]}, where + run.answers[1].Describe());
    for (size_t i = 2; i < 6; ++i) {
      const ClientAnswer& answer = run.answers[i];
      ASSERT_EQ(answer.status, 200) << where << answer.Describe();
      EXPECT_TRUE(answer.Single()) << where << answer.Describe();
      ExpectSameRows(answer.Rows(), customer, where + answer.Describe());
      const TJSONbase* context = answer.content->GetChild("odata.metadata");
      ASSERT_NE(context, nullptr) << where << answer.Describe();
      EXPECT_TRUE(VarToText(context->GetValue()).ends_with("/@Element")) << where << answer.Describe();
    }
    EXPECT_EQ(run.answers[6].status, 404) << where << run.answers[6].Describe();
    EXPECT_EQ(run.answers[7].status, 404) << where << run.answers[7].Describe();
    EXPECT_EQ(run.answers[8].status, 400) << where << run.answers[8].Describe();
    ASSERT_EQ(run.answers[9].status, 400) << where << run.answers[9].Describe();
    const std::string refused = run.answers[9].content->GetText();
    for (const char* option : {"$filter", "$orderby", "$expand"})
      EXPECT_NE(refused.find(option), std::string::npos) << where << option << " " << refused;
    EXPECT_EQ(run.answers[10].status, 400) << where << run.answers[10].Describe();
  }
  // The universe alone counts and reads by key as well.
  const ClientRun shop = RunClient("shop", "v4", "client", R"json([
      {"set":"customers","options":{"top":1,"skip":1,"count":true}},
      {"set":"customers","id":2},
      {"set":"customers","id":999999}])json");
  ASSERT_EQ(shop.answers.size(), 3u) << shop.output;
  EXPECT_EQ(shop.answers[0].Count(), static_cast<int64_t>(all.size())) << shop.answers[0].Describe();
  EXPECT_TRUE(shop.answers[1].Single()) << shop.answers[1].Describe();
  ExpectSameRows(shop.answers[1].Rows(), customer, shop.answers[1].Describe());
  EXPECT_EQ(shop.answers[2].status, 404) << shop.answers[2].Describe();
  // The steps of "roster" read the rows of the step before: they are no imports of their
  // own. An extension that runs alone ("card_orders") is one.
  std::set<std::string> imports;
  for (const Declared& import : shop.imports) imports.insert(import.name);
  const ClientRun library = RunClient("sample", "v4", "client", "[]");
  for (const Declared& import : library.imports) imports.insert(import.name);
  for (const char* name : {"roster", "card_orders"}) EXPECT_EQ(imports.count(name), 1u) << name;
  for (const char* name : {"roster_orders", "roster_qty"}) EXPECT_EQ(imports.count(name), 0u) << name;
}

// What a service document declares, as a reader of the older protocol's Atom and XML
// forms takes it: the properties of each entity set's type and of each import's rows.
struct DeclaredService {
  std::map<std::string, std::set<std::string>> set_properties;
  // Each set's key: the names its type's Key refers to, each with its Edm type.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> set_keys;
  // Every type the document declares, by its full name.
  std::set<std::string> types;
  std::map<std::string, std::set<std::string>> import_properties;
  std::map<std::string, std::vector<std::string>> import_parameters;
  std::map<std::string, std::string> import_methods;
};

DeclaredService ReadDeclaredService(const std::string& edmx) {
  DeclaredService service;
  pugi::xml_document document;
  if (!document.load_string(edmx.c_str())) return service;
  const pugi::xml_node schema = document.select_node("//*[local-name()='Schema']").node();
  const std::string space = schema.attribute("Namespace").value();
  std::map<std::string, std::set<std::string>> types;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> keys;
  for (const pugi::xml_node type : schema.children()) {
    if (std::string(type.name()) == "EntityContainer") continue;
    const std::string full_name = space + "." + type.attribute("Name").value();
    service.types.insert(full_name);
    std::set<std::string>& properties = types[full_name];
    for (const pugi::xml_node property : type.children("Property")) properties.insert(property.attribute("Name").value());
    for (const pugi::xml_node key : type.child("Key").children("PropertyRef")) {
      const std::string name = key.attribute("Name").value();
      keys[full_name].emplace_back(
          name, type.find_child_by_attribute("Property", "Name", name.c_str()).attribute("Type").value());
    }
  }
  const pugi::xml_node container = schema.child("EntityContainer");
  for (const pugi::xml_node set : container.children("EntitySet")) {
    service.set_properties[set.attribute("Name").value()] = types[set.attribute("EntityType").value()];
    service.set_keys[set.attribute("Name").value()] = keys[set.attribute("EntityType").value()];
  }
  for (const pugi::xml_node import : container.children("FunctionImport")) {
    const std::string name = import.attribute("Name").value();
    std::string returned = import.attribute("ReturnType").value();
    if (returned.starts_with("Collection(")) returned = returned.substr(11, returned.size() - 12);
    service.import_properties[name] = types[returned];
    service.import_methods[name] = import.attribute("m:HttpMethod").value();
    for (const pugi::xml_node parameter : import.children("Parameter"))
      service.import_parameters[name].push_back(parameter.attribute("Name").value());
  }
  return service;
}

// The property names of each entry of an Atom document (a feed, or one entry), or of each
// element of an XML document; the Atom root's base and the entries' ids beside them.
struct ReadEntries {
  bool parsed = false;
  std::string base;
  std::vector<std::string> ids;
  std::vector<std::set<std::string>> properties;
  // The types the document names other than Edm's (of rows, of collections' items).
  std::set<std::string> types;
  // The feed's m:count, or -1.
  int64_t count = -1;
};

ReadEntries ReadAtomOrXml(const std::string& text) {
  ReadEntries read;
  pugi::xml_document document;
  if (!document.load_string(text.c_str())) return read;
  read.parsed = true;
  const pugi::xml_node root = document.document_element();
  read.base = root.attribute("xml:base").value();
  for (const pugi::xpath_node typed : document.select_nodes("//*[@m:type]")) {
    std::string type = typed.node().attribute("m:type").value();
    if (type.starts_with("Collection(")) type = type.substr(11, type.size() - 12);
    if (!type.starts_with("Edm.")) read.types.insert(type);
  }
  if (const pugi::xml_node count = root.child("m:count")) read.count = std::atoll(count.child_value());
  const auto names_of = [](const pugi::xml_node holder) {
    std::set<std::string> names;
    for (const pugi::xml_node field : holder.children()) {
      const std::string name = field.name();
      names.insert(name.substr(name.find(':') + 1));
    }
    return names;
  };
  if (std::string(root.name()) == "feed" || std::string(root.name()) == "entry") {
    for (const pugi::xpath_node entry : root.select_nodes("descendant-or-self::*[local-name()='entry']")) {
      read.ids.push_back(entry.node().child_value("id"));
      read.properties.push_back(names_of(entry.node().child("content").child("m:properties")));
    }
    return read;
  }
  for (const pugi::xml_node element : root.children("d:element")) read.properties.push_back(names_of(element));
  return read;
}

// A reader of the older protocol that knows only the service document reads each set and
// each import a GET runs as Atom and as XML: every property by a name the document
// declares (a set's entries all of its type's), the feed's base the service that answered
// (scheme, host and port of the request), every entry's id an IRI under it, one apiece.
// An error document's language tag is the language of its message.
TEST_F(ODataClientTest, AtomAndXmlCarryTheDeclaredNamesUnderTheServicesIris) {
  const std::string host = "http://127.0.0.1:" + std::to_string(http_port_);
  for (const std::string service : {"sample", "shop"}) {
    const HttpReply edmx = AsAdmin("/api/" + service + "/$metadata");
    ASSERT_EQ(edmx.status, 200) << edmx.body;
    DeclaredService declared = ReadDeclaredService(edmx.body);
    ASSERT_FALSE(declared.set_properties.empty()) << edmx.body;
    const std::string base = host + "/api/" + service + "/";
    std::vector<std::tuple<std::string, std::string, std::set<std::string>, bool>> reads;  // path, what, declared, a set
    for (const auto& [set, properties] : declared.set_properties)
      reads.emplace_back(set == "customer" ? "customer(2)?" : set + "?", "set " + set, properties, true);
    for (const auto& [import, method] : declared.import_methods) {
      if (method != "GET") continue;
      std::string path = import + "?";
      for (const std::string& parameter : declared.import_parameters[import])
        if (const auto value = ParameterValues().find(parameter); value != ParameterValues().end())
          path += parameter + "=" + value->second.first + "&";
      reads.emplace_back(path, "import " + import, declared.import_properties[import], false);
    }
    size_t entries = 0;
    for (const auto& [path, what, properties, set] : reads) {
      for (const char* format : {"atom", "xml"}) {
        const HttpReply reply = AsAdmin("/api/" + service + "/" + path + "%24format=" + format);
        const std::string where = service + " " + what + " " + format + ": ";
        if (!set && reply.status != 200) continue;  // an import that needs parameters it was not given
        ASSERT_EQ(reply.status, 200) << where << reply.body;
        const ReadEntries read = ReadAtomOrXml(reply.body);
        ASSERT_TRUE(read.parsed) << where << reply.body;
        // Rows and collections are of the types the document declares.
        for (const std::string& type : read.types)
          EXPECT_EQ(declared.types.count(type), 1u) << where << type << " is not declared";
        for (const std::set<std::string>& names : read.properties) {
          for (const std::string& name : names)
            EXPECT_EQ(properties.count(name), 1u) << where << name << " is not declared (" << Joined(properties) << ")";
          if (set && std::string(format) == "atom") {
            EXPECT_EQ(names, properties) << where;
          }
        }
        if (std::string(format) != "atom") continue;
        EXPECT_EQ(read.base, base) << where << reply.body.substr(0, 400);
        std::set<std::string> ids;
        for (const std::string& id : read.ids) {
          EXPECT_TRUE(id.starts_with(base)) << where << id;
          EXPECT_EQ(id.find_first_of(" <>\"{}|\\^`"), std::string::npos) << where << id;
          EXPECT_TRUE(ids.insert(id).second) << where << "twice: " << id;
        }
        entries += read.ids.size();
      }
    }
    EXPECT_GT(entries, declared.set_properties.size()) << service;
  }
  // One entity alone is an entry whose id names it by its key; in XML it is of the set's
  // entity type.
  const ReadEntries one = ReadAtomOrXml(AsAdmin("/api/sample/customer(2)?$format=atom").body);
  ASSERT_EQ(one.ids.size(), 1u);
  EXPECT_EQ(one.ids[0], host + "/api/sample/customer(2)");
  const DeclaredService sample = ReadDeclaredService(AsAdmin("/api/sample/$metadata").body);
  for (const std::string path : {"/api/sample/customer(2)?$format=xml", "/api/sample/customers(2)?$format=xml"}) {
    const ReadEntries read = ReadAtomOrXml(AsAdmin(path).body);
    ASSERT_EQ(read.types.size(), 1u) << path;
    EXPECT_EQ(sample.types.count(*read.types.begin()), 1u) << path << " " << *read.types.begin();
  }
  // Errors say the language of their text.
  const struct {
    std::string path;
    std::string language;
  } errors[] = {{"/api/castelwyn/users/list?$format=json", "pt-BR"},
                {"/api/sample/customers_list?$filter=id%20eq%201&$format=json", "en-US"},
                {"/api/sample/customer(999999)?$format=json", "en-US"}};
  for (const auto& error : errors) {
    const HttpReply reply = AsAdmin(error.path);
    EXPECT_GE(reply.status, 400) << error.path;
    EXPECT_NE(reply.body.find("\"lang\":\"" + error.language + "\""), std::string::npos) << error.path << " " << reply.body;
  }
}

// The rows of a JSON answer by lower-cased name, as the client's are read.
std::vector<NamedRow> JsonRows(const std::string& body) {
  std::unique_ptr<TJSONbase> document;
  try {
    document = ParseJSON(body);
  } catch (const std::exception&) {
    return {};
  }
  ClientAnswer answer;
  answer.content = document.get();
  return answer.Rows();
}

// Every key the documents declare (one per set) reads its entity through the client library
// in V2 and V4 mode, in each literal form the convention gives it: alone and by name, as the
// library writes a number, a text or a typed date (V2's datetime'...' with its ":" escaped
// and datetimeoffset'...', V4's bare date and moment), and as written by hand. The answer
// is the one entity, with the values the set's rows have.
TEST_F(ODataClientTest, EveryDeclaredKeyReadsItsEntity) {
  for (const std::string service : {"sample", "shop"}) {
    const HttpReply edmx = AsAdmin("/api/" + service + "/$metadata");
    ASSERT_EQ(edmx.status, 200) << edmx.body;
    const DeclaredService declared = ReadDeclaredService(edmx.body);
    ASSERT_FALSE(declared.set_keys.empty()) << edmx.body;
    for (const std::string version : {"v2", "v4"}) {
      std::string steps;
      std::vector<std::pair<std::string, NamedRow>> wanted;  // what, the entity's row
      const auto add = [&](const std::string& step, const std::string& what, const NamedRow& row) {
        steps += (steps.empty() ? "[" : ",") + step;
        wanted.emplace_back(what, row);
      };
      for (const auto& [set, keys] : declared.set_keys) {
        ASSERT_EQ(keys.size(), 1u) << service << " " << set << " declares one key";
        const auto& [key, type] = keys[0];
        // The library's set answers by key only: its keys are the rows of its list.
        const std::string rows_path = set == "customer" ? "customers_list" : set;
        const HttpReply listed = AsAdmin("/api/" + service + "/" + rows_path + "?$format=json&$dateformat=iso&$top=2");
        ASSERT_EQ(listed.status, 200) << service << " " << set << listed.body;
        const std::vector<NamedRow> rows = JsonRows(listed.body);
        ASSERT_FALSE(rows.empty()) << service << " " << set << listed.body;
        for (const NamedRow& row : rows) {
          const auto found = row.find(Lower(key));
          ASSERT_NE(found, row.end()) << service << " " << set << " " << key << listed.body;
          const std::string value = found->second;
          const std::string where = service + " " + version + " " + set + " " + key + "=" + value + ": ";
          std::vector<std::string> ids;  // the step's "id" as JSON
          std::vector<std::string> raws;  // keys as written by hand
          if (type == "Edm.DateTime") {
            const std::string day = value.substr(0, 10);
            const std::string moment = "\"" + day + "T00:00:00Z\"";
            for (const char* typed : {version == "v2" ? "DateTime" : "Date", "DateTimeOffset"}) {
              const std::string literal = std::string("{\"$type\":\"") + typed + "\",\"value\":" + moment + "}";
              ids.push_back(literal);
              ids.push_back("{\"" + key + "\":" + literal + "}");
            }
            raws = {"datetime'" + day + "T00:00'", key + "=datetime'" + day + "T00:00:00'", "datetime'" + day + "T00%3A00'"};
          } else if (type == "Edm.String") {
            ids = {"\"" + value + "\"", "{\"" + key + "\":\"" + value + "\"}"};
            raws = {"'" + value + "'"};
          } else {
            ids = {value, "{\"" + key + "\":" + value + "}"};
            raws = {value, key + "=" + value};
          }
          for (const std::string& id : ids)
            add("{\"set\":\"" + set + "\",\"id\":" + id + "}", where + id, row);
          for (const std::string& raw : raws) add("{\"raw\":\"" + set + "(" + raw + ")\"}", where + raw, row);
        }
      }
      const ClientRun run = RunClient(service, version, "client", steps + "]");
      ASSERT_EQ(run.answers.size(), wanted.size()) << run.output;
      for (size_t i = 0; i < wanted.size(); ++i) {
        const ClientAnswer& answer = run.answers[i];
        const std::string what = wanted[i].first + " (" + answer.url + "): " + answer.Describe();
        EXPECT_EQ(answer.status, 200) << what;
        if (answer.status != 200) continue;
        EXPECT_TRUE(answer.Single()) << what;
        ExpectSameRows(answer.Rows(), {wanted[i].second}, what);
      }
    }
  }
}

// An Atom entry's id is a URI that answers that entry: fetched, it answers the one entry
// of that id. A universe's rows are named by the key their set declares, whatever path
// led to them (an order's customer is "customers(1)"); rows without that key have no id.
// A feed asked for its count writes it.
TEST_F(ODataClientTest, AtomIdsAnswerTheirEntries) {
  const std::string host = "http://127.0.0.1:" + std::to_string(http_port_);
  for (const std::string service : {"sample", "shop"}) {
    const DeclaredService declared = ReadDeclaredService(AsAdmin("/api/" + service + "/$metadata").body);
    ASSERT_FALSE(declared.set_keys.empty());
    std::vector<std::string> feeds;
    for (const auto& [set, keys] : declared.set_keys) feeds.push_back(set == "customer" ? "customer(2)" : set);
    feeds.push_back("orders(1)/customers");
    for (const std::string& feed : feeds) {
      const HttpReply reply = AsAdmin("/api/" + service + "/" + feed + (feed.find('(') == std::string::npos ? "?$top=2&" : "?") +
                                      "$format=atom");
      ASSERT_EQ(reply.status, 200) << service << " " << feed << reply.body;
      const ReadEntries read = ReadAtomOrXml(reply.body);
      ASSERT_FALSE(read.ids.empty()) << service << " " << feed << reply.body;
      for (const std::string& id : read.ids) {
        const std::string where = service + " " + feed + ": " + id;
        ASSERT_TRUE(id.starts_with(host + "/")) << where;
        const HttpReply fetched = AsAdmin(id.substr(host.size()) + "?$format=atom");
        ASSERT_EQ(fetched.status, 200) << where << " " << fetched.body;
        const ReadEntries entry = ReadAtomOrXml(fetched.body);
        EXPECT_EQ(entry.ids, std::vector<std::string>{id}) << where << " " << fetched.body;
      }
    }
    // The customer of an order is named as a customer.
    const ReadEntries customer = ReadAtomOrXml(AsAdmin("/api/" + service + "/orders(1)/customers?$format=atom").body);
    EXPECT_EQ(customer.ids, std::vector<std::string>{host + "/api/" + service + "/customers(1)"});
    // Rows that leave out the key name no entity.
    const ReadEntries quantities = ReadAtomOrXml(AsAdmin("/api/" + service + "/orders?$select=quantity&$format=atom").body);
    ASSERT_FALSE(quantities.ids.empty());
    for (const std::string& id : quantities.ids) EXPECT_EQ(id, "") << service;
    // The count of all the rows, beside the page $top leaves.
    const std::vector<NamedRow> all = JsonRows(AsAdmin("/api/" + service + "/customers?$format=json").body);
    ASSERT_GE(all.size(), 2u);
    for (const std::string option : {"$inlinecount=allpages", "$count=true"}) {
      const ReadEntries counted =
          ReadAtomOrXml(AsAdmin("/api/" + service + "/customers?$top=1&$format=atom&" + option).body);
      EXPECT_EQ(counted.count, static_cast<int64_t>(all.size())) << service << " " << option;
      EXPECT_EQ(counted.ids.size(), 1u) << service << " " << option;
    }
    EXPECT_EQ(ReadAtomOrXml(AsAdmin("/api/" + service + "/customers?$format=atom").body).count, -1) << service;
  }
  const ReadEntries list = ReadAtomOrXml(AsAdmin("/api/sample/products_list?$format=atom&$inlinecount=allpages&$top=1").body);
  int exit_code = -1;
  EXPECT_EQ(list.count, static_cast<int64_t>(BinaryRows("sample.products.list", {}, exit_code).size()));
}

// Every road refuses a "$" option it does not read, naming it: a library's root (one a
// universe of the same name joins, or not), a universe's, the service documents, a
// method's description, the help page, imports and method paths, a library's set and a
// universe's. Without it the same path answers.
TEST_F(ODataClientTest, EveryRoadRefusesAnOptionItDoesNotRead) {
  for (const std::string path :
       {"/api/sample", "/api/castelwyn", "/api/shop", "/api/sample/$metadata", "/api/shop/$metadata",
        "/api/sample/customers/list/$metadata", "/api/sample/$help", "/api/shop/$help", "/api/sample/customers_list",
        "/api/sample/customers/list", "/api/sample/customer(2)", "/api/sample/customers", "/api/shop/customers(2)"}) {
    const HttpReply answered = AsAdmin(path + "?$format=json");
    EXPECT_EQ(answered.status, 200) << path << " " << answered.body;
    for (const std::string option : {"$foo=1", "$search=x"}) {
      const HttpReply refused = AsAdmin(path + "?$format=json&" + option);
      const std::string name = option.substr(0, option.find('='));
      EXPECT_EQ(refused.status, 400) << path << "?" << option << " " << refused.body;
      EXPECT_NE(refused.body.find(name), std::string::npos) << path << "?" << option << " " << refused.body;
    }
  }
}

// What a client sent wrong is answered 4xx with a message about the request, its own text
// quoted once as sent (UTF-8 once), tagged with the language of the message's own words,
// and never with a database's message; a key is read as a key, never as a data source.
TEST_F(ODataClientTest, ClientFaultsAreAnsweredAsTheRequests) {
  const std::string long_city(45, 'x');
  const struct {
    std::string path;
    int status;
    std::vector<std::string> said;
  } cases[] = {
      {"/api/sample/customers_list?CIDAD%C3%83O='x'", 400, {"CIDAD\xC3\x83O"}},
      {"/api/sample/customer('S%C3%A3o%20Jo%C3%A3o')", 400, {"S\xC3\xA3o Jo\xC3\xA3o"}},
      {"/api/sample/customers(%27S%C3%A3o%27)", 400, {"S\xC3\xA3o"}},
      {"/api/sample/lines?ITEMS=1", 400, {"ITEMS"}},
      {"/api/sample/customers/list?CITY=" + long_city, 400, {"CITY", "40", "45"}},
      {"/api/sample/customers_list?CITY='" + long_city + "'", 400, {"CITY", "40"}},
      {"/api/sample/customers(:name)", 400, {":name"}},
      {"/api/sample/customers(%3Aname)", 400, {":name"}},
      {"/api/shop/customers(name=2)", 400, {"name"}},
      {"/api/sample/orders('x')", 400, {"x", "whole number"}},
      // A method that reads no key answers none rather than its first row.
      {"/api/sample/customers/list(2)", 400, {"key"}},
      {"/api/sample/calendar(datetime'2026-01-05T10:00')", 400, {"2026-01-05T10:00"}},
      {"/api/other:sample/customers/list", 403, {"other"}},
      // A key's ":" is no data source's.
      {"/api/sample/calendar(datetime'2026-01-05T00%3A00')", 200, {"2026"}},
      {"/api/sample/orders(1)", 200, {"\"id\":1"}},
      {"/api/sample/products(1)", 200, {"\"id\":1"}},
      // A script calling a method under a name of its own runs by GET when the method reads.
      {"/api/sample/customers/list_nested?CITY='Porto'", 200, {"Porto"}},
  };
  for (const auto& c : cases) {
    const HttpReply reply = AsAdmin(c.path + (c.path.find('?') == std::string::npos ? "?" : "&") + "$format=json");
    EXPECT_EQ(reply.status, c.status) << c.path << " " << reply.body;
    for (const std::string& text : c.said) EXPECT_NE(reply.body.find(text), std::string::npos) << c.path << " " << reply.body;
    if (c.status < 400) continue;
    // Encoded twice, "ã" would read "Ã£" and "Ã" "Ãƒ".
    for (const char* twice : {"\xC3\x83\xC2", "\xC3\x83\xC6\x92"})
      EXPECT_EQ(reply.body.find(twice), std::string::npos) << c.path << " " << reply.body;
    for (const char* database : {"truncation", "recordset version", "SQL", "Firebird", "Remote Call Error"})
      EXPECT_EQ(reply.body.find(database), std::string::npos) << c.path << " " << reply.body;
    EXPECT_NE(reply.body.find("\"lang\":\"en-US\""), std::string::npos) << c.path << " " << reply.body;
  }
}
}  // namespace
}  // namespace qel::test
