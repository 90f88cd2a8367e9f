// The sample's universe over HTTP on both back ends, each question's rows compared with
// those of the same question written by hand in SQL and run through the pass-through
// method on the same database: conditions joined by "and" and "or" without brackets (read
// in the order written), "not in", look-ups and "exists" on the gateway's broker-bound
// universe, list prompts, aliases in `$select` and in the query document's MDQ select,
// arithmetic and signs on attributes and measures, a measure's own filter, prompts'
// values beside a posted document, `$orderby` (nulls as the smallest value), `$skip` and
// `$top=0`. What a client sends that cannot apply is refused with a reason, never dropped:
// a key of an object without a key attribute, text after a complete select or filter, an
// option after a condition (bracketed or not) or one that holds no condition, an order by
// a name the query does not have.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/curl_client.h"
#include "e2e/gateway_settings.h"
#include "e2e/sample_users.h"
#include "foundation/json.h"
#include "recordset/variant_convert.h"

namespace qel::test {
namespace {

// One sample broker per back end, made when the suite starts.
struct RoadBroker {
  std::unique_ptr<SampleBroker> sample;
  int32_t http_port = 0;
  std::string session;
  std::string sales_session;  // the sales user's, whose rows are those of one city
  std::string failure;
};

class SampleUniverseRoadTest : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    QELInterfaces();
    for (const char* back_end : {kFirebirdBackEnd, kPostgresBackEnd}) brokers_[back_end] = Make(back_end);
  }
  static void TearDownTestSuite() {
    for (auto& [name, broker] : brokers_)
      if (broker.sample) broker.sample->Stop();
    brokers_.clear();
  }

  void SetUp() override {
    broker_ = &brokers_[GetParam()];
    ASSERT_EQ(broker_->failure, "");
  }

  static RoadBroker Make(const std::string& back_end) {
    RoadBroker broker;
    broker.sample = std::make_unique<SampleBroker>(SampleBroker::kShippedSettings, back_end);
    if (!broker.sample->Made()) {
      broker.failure = "the sample's database was not made";
      return broker;
    }
    broker.http_port = FreePort();
    WriteGatewaySettings(broker.sample->Folder().Path(),
                         {.port = broker.http_port, .address = "127.0.0.1", .closed_to_anonymous = true});
    broker.failure = PrepareSampleUsers(*broker.sample);
    if (!broker.failure.empty()) return broker;
    broker.sample->Start();
    if (!broker.sample->Started()) {
      broker.failure = "the broker did not start: " + broker.sample->Folder().Stderr();
      return broker;
    }
    bool answered = false;
    for (int i = 0; i < 200 && !answered; ++i) {
      answered = Curl(broker, "/api/logout").status == 400;
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!answered) {
      broker.failure = "the gateway did not answer";
      return broker;
    }
    const RoadBroker* made = &broker;
    const auto login = [made](const std::string& user) {
      return LoginSession(
          [made](const std::string& path, const std::vector<std::string>& arguments) {
            return Curl(*made, path, arguments);
          },
          user + "/" + made->sample->Passwords().at(user));
    };
    broker.session = login("admin");
    if (broker.session.empty()) {
      broker.failure = "the administrator's login failed";
      return broker;
    }
    broker.sales_session = login("vendas");
    if (broker.sales_session.empty()) {
      broker.failure = "the sales user's login failed";
      return broker;
    }
    // More rows than the sample's first three of each, so that the questions below tell
    // their readings apart: a customer without a city, two of one name, one without orders.
    for (const char* row :
         {"insert into CUSTOMERS (ID, NAME, CITY) values (4, 'Dora Reis', null)",
          "insert into CUSTOMERS (ID, NAME, CITY) values (5, 'Eva Melo', 'Porto')",
          "insert into CUSTOMERS (ID, NAME, CITY) values (6, 'Ana Souza', 'Faro')",
          "insert into CUSTOMERS (ID, NAME, CITY) values (7, 'Rui Costa', 'Braga')",
          "insert into ORDERS (ID, CUSTOMER_ID, PRODUCT_ID, QTY, CREATED) values (4, 5, 2, 7, "
          "timestamp '2026-03-04 11:00:00')",
          "insert into ORDERS (ID, CUSTOMER_ID, PRODUCT_ID, QTY, CREATED) values (5, 3, 1, 2, "
          "timestamp '2026-04-02 08:00:00')",
          "insert into ORDERS (ID, CUSTOMER_ID, PRODUCT_ID, QTY, CREATED) values (6, 6, 3, 4, "
          "timestamp '2026-04-20 17:45:00')",
          "insert into ORDERS (ID, CUSTOMER_ID, PRODUCT_ID, QTY, CREATED) values (7, 4, 2, 3, "
          "timestamp '2026-05-01 12:00:00')"}) {
      const CallOutcome outcome = Sql(broker, row);
      if (outcome.exit_code != 0) {
        broker.failure = std::string(row) + ": " + outcome.error;
        return broker;
      }
    }
    return broker;
  }

  static HttpReply Curl(const RoadBroker& broker, const std::string& path,
                        const std::vector<std::string>& arguments = {}) {
    static std::atomic<int> calls = 0;
    return RunCurl(broker.sample->Folder().Path() + "/road" + std::to_string(++calls),
                   "http://127.0.0.1:" + std::to_string(broker.http_port) + path, arguments);
  }

  static CallOutcome Sql(const RoadBroker& broker, const std::string& sql) {
    return broker.sample->Call("qelsystem.direct.passthrough", {"DATASOURCE=sample", "SCRIPT=" + sql}, "admin",
                               broker.sample->Passwords().at("admin"));
  }

  static std::string Encoded(const std::string& text) {
    std::string encoded;
    for (const unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        encoded += static_cast<char>(c);
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        encoded += {'%', kHex[c >> 4], kHex[c & 15]};
      }
    }
    return encoded;
  }

  // A GET of the path with the query options, each value percent-encoded (a space as %20),
  // in the administrator's session or the one given.
  HttpReply Get(const std::string& path, const std::vector<std::string>& options,
                const std::string& session = {}) const {
    std::string url = path;
    for (size_t i = 0; i < options.size(); ++i) {
      const size_t equals = options[i].find('=');
      url += (i == 0 ? "?" : "&") + options[i].substr(0, equals + 1) + Encoded(options[i].substr(equals + 1));
    }
    return Curl(*broker_, url, {"-H", "QEL-Session: " + (session.empty() ? broker_->session : session)});
  }

  // A POST of a query document, as a GET ("X-HTTP-Method"), with query options beside it.
  HttpReply Post(const std::string& document, const std::string& session = {},
                 const std::vector<std::string>& options = {}) const {
    std::string url = "/api/sample?$format=json";
    for (const std::string& option : options)
      url += "&" + option.substr(0, option.find('=') + 1) + Encoded(option.substr(option.find('=') + 1));
    return Curl(*broker_, url,
                {"-X", "POST", "-H", "X-HTTP-Method: GET", "-H", "Content-Type: application/json", "-H",
                 "QEL-Session: " + (session.empty() ? broker_->session : session), "--data", document});
  }

  // The SQL's rows, each its columns C1, C2, ... joined by "|".
  std::vector<std::string> SqlRows(const std::string& sql) const {
    const CallOutcome outcome = Sql(*broker_, sql);
    EXPECT_EQ(outcome.exit_code, 0) << sql << ": " << outcome.error;
    std::vector<std::string> rows;
    for (const auto& row : outcome.rows) {
      std::string text;
      for (size_t column = 1; row.count("C" + std::to_string(column)) != 0; ++column)
        text += (column > 1 ? "|" : "") + row.at("C" + std::to_string(column));
      rows.push_back(text);
    }
    return rows;
  }

  RoadBroker* broker_ = nullptr;
  static inline std::map<std::string, RoadBroker> brokers_;
};

// The rows of a JSON reply, each the named members' values joined by "|" (a missing member
// reads "(none)"); keys gets every row's member names joined by ",".
std::vector<std::string> RoadReplyRows(const std::string& body, const std::vector<std::string>& names,
                                   std::set<std::string>& keys) {
  std::vector<std::string> rows;
  const std::unique_ptr<TJSONbase> document = ParseJSON(body);
  const TJSONbase* value = document ? document->GetChild("value") : nullptr;
  if (value == nullptr) return rows;
  for (int32_t r = 0; r < value->GetCount(); ++r) {
    const TJSONbase& row = *value->GetItem(r);
    std::string members;
    for (int32_t m = 0; m < row.GetCount(); ++m) {
      if (row.GetName(m).starts_with("$")) continue;
      members += (members.empty() ? "" : ",") + row.GetName(m);
    }
    keys.insert(members);
    std::string text;
    for (size_t n = 0; n < names.size(); ++n) {
      const TJSONbase* member = row.GetChild(names[n]);
      text += (n ? "|" : "") + (member ? VarToText(member->GetValue()) : std::string("(none)"));
    }
    rows.push_back(text);
  }
  return rows;
}

struct RoadCase {
  const char* name;
  std::string path;                  // GET: the path; "" for a POST of `document`
  std::vector<std::string> options;  // the query options, unencoded (a POST's beside its document)
  std::string document;              // POST: the query document
  std::string keys;                  // the members of every row, "" to leave unchecked
  std::vector<std::string> reply;    // the members compared with the SQL's columns
  std::string sql;
  bool ordered = false;
  int32_t skipped = 0;  // rows of the SQL's answer that the reply leaves out at its start
};

const std::vector<RoadCase>& RoadCases() {
  static const std::vector<RoadCase> cases = {
      // In the order written: the first two conditions together, then the third (SQL alone
      // would read the Lisboa customers whatever their number).
      {"OrThenAndWithoutBrackets", "/api/sample/customers",
       {"$format=json", "$select=name,city", "$filter=city eq 'Lisboa' or city eq 'Porto' and id gt 2"}, "",
       "name,city", {"name", "city"},
       "select NAME as C1, CITY as C2 from CUSTOMERS where (CITY = 'Lisboa' or CITY = 'Porto') and ID > 2"},
      {"OrThenAndInTheDocument", "", {},
       R"j({"select":"customers.city, quantity","filter":"customers.city = 'Lisboa' or customers.city = 'Porto' and orders.quantity > 3"})j",
       "customers_city,sum_orders_quantity_", {"customers_city", "sum_orders_quantity_"},
       "select c.CITY as C1, sum(o.QTY) as C2 from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID "
       "where (c.CITY = 'Lisboa' or c.CITY = 'Porto') and o.QTY > 3 group by c.CITY"},
      {"NotInAList", "/api/sample/customers",
       {"$format=json", "$select=name,city", "$filter=city not in ['Lisboa', 'Faro']"}, "", "name,city",
       {"name", "city"}, "select NAME as C1, CITY as C2 from CUSTOMERS where CITY not in ('Lisboa', 'Faro')"},
      // The broker-bound universe runs sub-queries that read the outer row; a list of
      // dimensions alone answers a row per customer, the two of one name included.
      {"CustomersWithOrders", "", {}, R"j({"select":"customers.name","filter":"exists(orders)"})j", "customers_name",
       {"customers_name"},
       "select c.NAME as C1 from CUSTOMERS c where exists (select 1 from ORDERS o where o.CUSTOMER_ID = c.ID)"},
      {"LookUpOfAnotherObject", "", {},
       R"j({"select":"products.name, quantity","filter":"customers.customers.name in collection(customers.city.city = 'Faro')"})j",
       "products_name,sum_orders_quantity_", {"products_name", "sum_orders_quantity_"},
       "select p.NAME as C1, sum(o.QTY) as C2 from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID "
       "join PRODUCTS p on p.ID = o.PRODUCT_ID where c.NAME in (select NAME from CUSTOMERS where CITY = 'Faro') "
       "group by p.NAME"},
      {"ListPrompt", "", {},
       R"j({"select":"customers.name, quantity","filter":"customers.city in prompt('c')","params":{"c":"Lisboa,Porto"}})j",
       "customers_name,sum_orders_quantity_", {"customers_name", "sum_orders_quantity_"},
       "select c.NAME as C1, sum(o.QTY) as C2 from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID "
       "where c.CITY in ('Lisboa', 'Porto') group by c.NAME"},
      {"AliasesInSelect", "/api/sample/customers",
       {"$format=json", "$select=name as who,city", "$filter=city eq 'Porto'"}, "", "who,city", {"who", "city"},
       "select NAME as C1, CITY as C2 from CUSTOMERS where CITY = 'Porto'"},
      // The document's select is MDQ: symbols, aliases and options of its own.
      {"AliasesAndSymbolsInTheDocument", "", {},
       R"j({"select":"customers.city as town, sum(orders.quantity) * 2 + 1 as big",)j"
       R"j("filter":"customers.city <> 'Braga'"})j",
       "town,big", {"town", "big"},
       "select c.CITY as C1, sum(o.QTY) * 2 + 1 as C2 from ORDERS o "
       "join CUSTOMERS c on c.ID = o.CUSTOMER_ID where c.CITY <> 'Braga' group by c.CITY"},
      {"OrderByAndSkip", "/api/sample/customers",
       {"$format=json", "$select=name,id", "$orderby=name desc,id", "$skip=1"}, "", "name,id", {"name", "id"},
       "select NAME as C1, ID as C2 from CUSTOMERS order by NAME desc, ID", true, 1},
      // A prompt's value reaches it on every road: a GET's query option without "$", a
      // document's params as a text of items or as a JSON list, either bound of a range.
      {"PromptByGet", "/api/sample/customers",
       {"$format=json", "$select=name,city", "$filter=city in prompt('c')", "c=Porto"}, "", "name,city",
       {"name", "city"}, "select NAME as C1, CITY as C2 from CUSTOMERS where CITY in ('Porto')"},
      {"ListPromptByGet", "/api/sample/customers",
       {"$format=json", "$select=name,city", "$filter=city in prompt('c')", "c=Lisboa,Faro"}, "", "name,city",
       {"name", "city"}, "select NAME as C1, CITY as C2 from CUSTOMERS where CITY in ('Lisboa', 'Faro')"},
      {"IntegerListPromptAsText", "", {},
       R"j({"select":"products.name, quantity","filter":"products.id in prompt('p')","params":{"p":"1,3"}})j",
       "products_name,sum_orders_quantity_", {"products_name", "sum_orders_quantity_"},
       "select p.NAME as C1, sum(o.QTY) as C2 from ORDERS o join PRODUCTS p on p.ID = o.PRODUCT_ID "
       "where p.ID in (1, 3) group by p.NAME"},
      {"IntegerListPromptAsAJsonList", "", {},
       R"j({"select":"products.name, quantity","filter":"products.id in prompt('p')","params":{"p":[1,3]}})j",
       "products_name,sum_orders_quantity_", {"products_name", "sum_orders_quantity_"},
       "select p.NAME as C1, sum(o.QTY) as C2 from ORDERS o join PRODUCTS p on p.ID = o.PRODUCT_ID "
       "where p.ID in (1, 3) group by p.NAME"},
      {"TextListPromptAsAJsonList", "", {},
       R"j({"select":"customers.name, quantity","filter":"customers.city in prompt('c')","params":{"c":["Lisboa","Faro"]}})j",
       "customers_name,sum_orders_quantity_", {"customers_name", "sum_orders_quantity_"},
       "select c.NAME as C1, sum(o.QTY) as C2 from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID "
       "where c.CITY in ('Lisboa', 'Faro') group by c.ID, c.NAME"},
      {"DateListPromptAsAJsonList", "", {},
       R"j({"select":"orders.id, orders.quantity","filter":"orders.day in prompt('d')","params":{"d":["2026-03-04","2026-04-20"]}})j",
       "orders_id,orders_quantity", {"orders_id", "orders_quantity"},
       "select ID as C1, QTY as C2 from ORDERS where cast(CREATED as date) in (date '2026-03-04', date '2026-04-20')"},
      {"DateListPromptByGet", "/api/sample/orders",
       {"$format=json", "$select=id,quantity", "$filter=day in prompt('d')", "d=2026-03-04,2026-04-20"}, "",
       "id,quantity", {"id", "quantity"},
       "select ID as C1, QTY as C2 from ORDERS where cast(CREATED as date) in (date '2026-03-04', date '2026-04-20')"},
      {"RangePrompt", "", {},
       R"j({"select":"customers.city, quantity","filter":"orders.quantity between prompt('q')","params":{"q_start":2,"q_end":4}})j",
       "customers_city,sum_orders_quantity_", {"customers_city", "sum_orders_quantity_"},
       "select c.CITY as C1, sum(o.QTY) as C2 from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID "
       "where o.QTY between 2 and 4 group by c.CITY"},
      {"OrderOfTheDocument", "", {},
       R"j({"select":"customers.city, quantity","filter":"customers.city <> 'Braga'",)j"
       R"j("order":"quantity desc, customers.city"})j",
       "", {"customers_city", "sum_orders_quantity_"},
       "select c.CITY as C1, sum(o.QTY) as C2 from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID "
       "where c.CITY <> 'Braga' group by c.CITY order by 2 desc, 1",
       true},
      // Arithmetic on an attribute and a sign are computed as written, by GET and POST
      // alike (OData has no unary minus: a negative number stands for one).
      {"DimensionArithmeticByPost", "", {},
       R"j({"select":"customers.id, customers.id * 2 as k, 10 - customers.id as m, -customers.id as n, - 3 as c"})j",
       "", {"customers_id", "k", "m", "n", "c"},
       "select ID as C1, ID * 2 as C2, 10 - ID as C3, -ID as C4, -3 as C5 from CUSTOMERS"},
      {"DimensionArithmeticByAMeasure", "", {}, R"j({"select":"customers.id * 10 + 1 as k, quantity"})j", "",
       {"k", "sum_orders_quantity_"},
       "select c.ID * 10 + 1 as C1, sum(o.QTY) as C2 from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID "
       "group by c.ID * 10 + 1"},
      // A dimension computed from an attribute groups by its value, not by the attribute.
      {"ComputedDimensionBesideAMeasure", "", {}, R"j({"select":"customers.id mod 2 as m, quantity"})j", "",
       {"m", "sum_orders_quantity_"},
       "select mod(c.ID, 2) as C1, sum(o.QTY) as C2 from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID "
       "group by mod(c.ID, 2)"},
      {"ComputedDimensionBesideAMeasureOnAPath", "/api/sample/customers",
       {"$format=json", "$select=id mod 2 as m,quantity"}, "", "", {"m", "quantity"},
       "select mod(c.ID, 2) as C1, sum(o.QTY) as C2 from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID "
       "group by mod(c.ID, 2)"},
      {"ComputedDimensionBesideAYearTotal", "", {},
       R"j({"select":"customers.id mod 2 as m, calendar.year.year as y, quantity as q, sum(orders.quantity){l:calendar.year.year} as yq"})j",
       "m,y,q,yq", {"m", "y", "q", "yq"},
       "select mod(c.ID, 2) as C1, cast(extract(year from o.CREATED) as integer) as C2, sum(o.QTY) as C3, t.YQ as C4 "
       "from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID join (select cast(extract(year from CREATED) as "
       "integer) as Y, sum(QTY) as YQ from ORDERS group by cast(extract(year from CREATED) as integer)) t "
       "on t.Y = extract(year from o.CREATED) group by mod(c.ID, 2), cast(extract(year from o.CREATED) as integer), t.YQ"},
      {"DimensionArithmeticOnAPath", "/api/sample/customers",
       {"$format=json", "$select=id,id mul 2 as k,10 sub id as m,-3 as c"}, "", "", {"id", "k", "m", "c"},
       "select ID as C1, ID * 2 as C2, 10 - ID as C3, -3 as C4 from CUSTOMERS"},
      {"DimensionArithmeticAtTheRoot", "/api/sample",
       {"$format=json", "$select=customers/id,customers/id mul 2 as k"}, "", "customers_id,k",
       {"customers_id", "k"}, "select ID as C1, ID * 2 as C2 from CUSTOMERS"},
      // A sign before a measure, or before an attribute on a path, is computed as written.
      {"MinusOfAMeasure", "", {}, R"j({"select":"customers.city as city, quantity as q, -quantity as nq"})j",
       "city,q,nq", {"city", "q", "nq"},
       "select c.CITY as C1, sum(o.QTY) as C2, -sum(o.QTY) as C3 from ORDERS o "
       "join CUSTOMERS c on c.ID = o.CUSTOMER_ID group by c.CITY"},
      {"MinusOfAnAggregate", "", {}, R"j({"select":"customers.city as city, - sum(orders.quantity) as nq"})j",
       "city,nq", {"city", "nq"},
       "select c.CITY as C1, -sum(o.QTY) as C2 from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID "
       "group by c.CITY"},
      {"MinusOfAnAttributeOnAPath", "/api/sample/customers", {"$format=json", "$select=id,-id as n"}, "", "id,n",
       {"id", "n"}, "select ID as C1, -ID as C2 from CUSTOMERS"},
      {"MinusApartFromAnAttributeOnAPath", "/api/sample/customers", {"$format=json", "$select=id,- id mul 2 as m"},
       "", "id,m", {"id", "m"}, "select ID as C1, -ID * 2 as C2 from CUSTOMERS"},
      // A measure's own filter is written in SQL that each back end runs.
      {"FilteredMeasure", "", {},
       R"j({"select":"customers.city as city, quantity{f:orders.quantity > 3} as big, quantity as q"})j",
       "city,big,q", {"city", "big", "q"},
       "select c.CITY as C1, coalesce(sum(case when o.QTY > 3 then o.QTY else null end), 0) as C2, sum(o.QTY) as C3 "
       "from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID group by c.CITY"},
      // A year's total beside its months answers the year's value on each month's row, a
      // filter naming the months or not (the sample's month of its first orders has three).
      {"YearTotalBesideItsMonthsUnderAMonthFilter", "", {},
       R"j({"select":"calendar.year.year as y, calendar.month.month as m, quantity as q, sum(orders.quantity){l:calendar.year.year} as yq",)j"
       R"j("filter":"calendar.month.month <= 12"})j",
       "y,m,q,yq", {"y", "m", "q", "yq"},
       "select cast(extract(year from o.CREATED) as integer) as C1, cast(extract(month from o.CREATED) as integer) "
       "as C2, sum(o.QTY) as C3, t.YQ as C4 from ORDERS o join (select cast(extract(year from CREATED) as integer) "
       "as Y, sum(QTY) as YQ from ORDERS group by cast(extract(year from CREATED) as integer)) t "
       "on t.Y = extract(year from o.CREATED) group by cast(extract(year from o.CREATED) as integer), "
       "cast(extract(month from o.CREATED) as integer), t.YQ"},
      {"YearTotalBesideItsMonthsUnderAFilterSomeMonthsPass", "", {},
       R"j({"select":"calendar.year.year as y, calendar.month.month as m, quantity as q, sum(orders.quantity){l:calendar.year.year} as yq",)j"
       R"j("filter":"calendar.month.month <= 4"})j",
       "y,m,q,yq", {"y", "m", "q", "yq"},
       "select cast(extract(year from o.CREATED) as integer) as C1, cast(extract(month from o.CREATED) as integer) "
       "as C2, sum(o.QTY) as C3, t.YQ as C4 from ORDERS o join (select cast(extract(year from CREATED) as integer) "
       "as Y, sum(QTY) as YQ from ORDERS where extract(month from CREATED) <= 4 "
       "group by cast(extract(year from CREATED) as integer)) t on t.Y = extract(year from o.CREATED) "
       "where extract(month from o.CREATED) <= 4 group by cast(extract(year from o.CREATED) as integer), "
       "cast(extract(month from o.CREATED) as integer), t.YQ"},
      // A report of measures at levels only holds its filter on its own rows: the one
      // product, beside each year's total of its orders.
      {"FilterBesideOnlyMeasuresAtLevels", "", {},
       R"j({"select":"products.name as pn, calendar.year.year as y, sum(orders.quantity){l:calendar.year.year} as yq",)j"
       R"j("filter":"products.id = 1"})j",
       "pn,y,yq", {"pn", "y", "yq"},
       "select p.NAME as C1, t.Y as C2, t.YQ as C3 from PRODUCTS p cross join (select cast(extract(year from "
       "CREATED) as integer) as Y, sum(QTY) as YQ from ORDERS where PRODUCT_ID = 1 "
       "group by cast(extract(year from CREATED) as integer)) t where p.ID = 1"},
      // The remainder of an attribute on a path.
      {"ModOnAPath", "/api/sample/customers", {"$format=json", "$select=id,id mod 2 as m"}, "", "id,m",
       {"id", "m"}, "select ID as C1, mod(ID, 2) as C2 from CUSTOMERS"},
      // The remainder means the same by GET and POST, as an operator or a call, on a
      // dimension, in a filter and inside a measure.
      {"ModByPost", "", {}, R"j({"select":"customers.id, customers.id mod 2 as m, customers.id \\ 3 as t"})j", "",
       {"customers_id", "m", "t"}, "select ID as C1, mod(ID, 2) as C2, mod(ID, 3) as C3 from CUSTOMERS"},
      {"ModCallByPost", "", {}, R"j({"select":"customers.id, mod(customers.id, 2) as m, 1 + customers.id * 3 mod 4 as k"})j",
       "", {"customers_id", "m", "k"}, "select ID as C1, mod(ID, 2) as C2, 1 + mod(ID * 3, 4) as C3 from CUSTOMERS"},
      {"ModCallOnAPath", "/api/sample/customers", {"$format=json", "$select=id,mod(id, 2) as m,id add id mod 4 as k"},
       "", "id,m,k", {"id", "m", "k"}, "select ID as C1, mod(ID, 2) as C2, ID + mod(ID, 4) as C3 from CUSTOMERS"},
      {"ModInAFilterOnAPath", "/api/sample/customers",
       {"$format=json", "$select=id,name", "$filter=id mod 2 eq 1 and mod(id, 3) ne 0"}, "", "id,name", {"id", "name"},
       "select ID as C1, NAME as C2 from CUSTOMERS where mod(ID, 2) = 1 and mod(ID, 3) <> 0"},
      {"ModInTheDocumentsFilter", "", {},
       R"j({"select":"customers.city, quantity","filter":"customers.id mod 2 = 1 or mod(orders.quantity, 2) = 0"})j",
       "customers_city,sum_orders_quantity_", {"customers_city", "sum_orders_quantity_"},
       "select c.CITY as C1, sum(o.QTY) as C2 from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID "
       "where mod(c.ID, 2) = 1 or mod(o.QTY, 2) = 0 group by c.CITY"},
      // The text functions the language declares filter by GET and POST alike.
      {"UpperInAFilterOnAPath", "/api/sample/customers",
       {"$format=json", "$select=id,name", "$filter=upper(name) eq 'BRUNO LIMA' or lower(name) eq 'ana souza'"}, "",
       "id,name", {"id", "name"},
       "select ID as C1, NAME as C2 from CUSTOMERS where upper(NAME) = 'BRUNO LIMA' or lower(NAME) = 'ana souza'"},
      {"ModInsideAMeasure", "", {},
       R"j({"select":"customers.city as city, sum(orders.quantity mod 2) as r, sum(mod(orders.quantity, 3)) as s"})j",
       "city,r,s", {"city", "r", "s"},
       "select c.CITY as C1, sum(mod(o.QTY, 2)) as C2, sum(mod(o.QTY, 3)) as C3 from ORDERS o "
       "join CUSTOMERS c on c.ID = o.CUSTOMER_ID group by c.CITY"},
      {"TextFunctionsInTheDocumentsFilter", "", {},
       R"j({"select":"customers.name, quantity","filter":"lower(customers.name) = 'ana souza' or upper(trim(customers.city)) = 'PORTO'"})j",
       "customers_name,sum_orders_quantity_", {"customers_name", "sum_orders_quantity_"},
       "select c.NAME as C1, sum(o.QTY) as C2 from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID "
       "where lower(c.NAME) = 'ana souza' or upper(trim(c.CITY)) = 'PORTO' group by c.ID, c.NAME"},
      // A prompt may bear the name of an option: without "$" it is the prompt's value.
      {"PromptNamedTop", "/api/sample/customers",
       {"$format=json", "$select=id,city", "$filter=city in prompt('top')", "top=Porto,Faro"}, "", "id,city",
       {"id", "city"}, "select ID as C1, CITY as C2 from CUSTOMERS where CITY in ('Porto', 'Faro')"},
      {"PromptsNamedAsOptions", "/api/sample/customers",
       {"$format=json", "$select=id,city",
        "$filter=city in prompt('filter') or city in prompt('select') or city in prompt('orderby') or "
        "city in prompt('skip') or city in prompt('format') or city in prompt('expand') or city in prompt('count')",
        "filter=Porto", "select=Faro", "orderby=Braga", "skip=x", "format=y", "expand=z", "count=w"},
       "", "id,city", {"id", "city"}, "select ID as C1, CITY as C2 from CUSTOMERS where CITY in ('Porto', 'Faro', 'Braga')"},
      {"PromptNamedTopBesideAPost", "", {"top=Lisboa"},
       R"j({"select":"customers.name, quantity","filter":"customers.city in prompt('top')"})j",
       "customers_name,sum_orders_quantity_", {"customers_name", "sum_orders_quantity_"},
       "select c.NAME as C1, sum(o.QTY) as C2 from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID "
       "where c.CITY = 'Lisboa' group by c.NAME"},
      // A prompt's value beside a posted document reaches its prompt, as a GET's does.
      {"PromptBesideAPost", "", {"c=Porto"},
       R"j({"select":"customers.name, quantity","filter":"customers.city in prompt('c')"})j",
       "customers_name,sum_orders_quantity_", {"customers_name", "sum_orders_quantity_"},
       "select c.NAME as C1, sum(o.QTY) as C2 from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID "
       "where c.CITY = 'Porto' group by c.NAME"},
      // A null orders as the smallest value: first ascending, last descending, on both back
      // ends alike (each database's own default differs).
      {"NullsFirstAscending", "/api/sample/customers", {"$format=json", "$select=city,name", "$orderby=city,name"},
       "", "city,name", {"city", "name"},
       "select CITY as C1, NAME as C2 from CUSTOMERS order by CITY nulls first, NAME", true},
      {"NullsLastDescending", "/api/sample/customers",
       {"$format=json", "$select=city,name", "$orderby=city desc,name"}, "", "city,name", {"city", "name"},
       "select CITY as C1, NAME as C2 from CUSTOMERS order by CITY desc nulls last, NAME", true},
      {"NullsFirstInTheDocumentsOrder", "", {},
       R"j({"select":"customers.city, customers.name","order":"customers.city, customers.name"})j",
       "customers_city,customers_name", {"customers_city", "customers_name"},
       "select CITY as C1, NAME as C2 from CUSTOMERS order by CITY nulls first, NAME", true},
  };
  return cases;
}

TEST_P(SampleUniverseRoadTest, QuestionsAnswerTheRowsOfTheHandWrittenSql) {
  for (const RoadCase& c : RoadCases()) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = c.path.empty() ? Post(c.document, {}, c.options) : Get(c.path, c.options);
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status != 200) continue;
    std::set<std::string> keys;
    std::vector<std::string> rows = RoadReplyRows(reply.body, c.reply, keys);
    if (!c.keys.empty()) {
      EXPECT_EQ(keys, std::set<std::string>{c.keys}) << reply.body;
    }
    std::vector<std::string> expected = SqlRows(c.sql);
    ASSERT_FALSE(expected.empty()) << c.sql;
    expected.erase(expected.begin(), expected.begin() + std::min<size_t>(c.skipped, expected.size()));
    if (!c.ordered) {
      std::sort(rows.begin(), rows.end());
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(rows, expected) << reply.body;
  }
}

// What cannot apply is answered 400 with the reason, not served as if it were not there.
TEST_P(SampleUniverseRoadTest, WhatCannotApplyIsRefusedWithAReason) {
  const struct {
    const char* name;
    std::string path;
    std::vector<std::string> options;
    std::string document;
    std::string reason;
  } cases[] = {
      {"KeyThatIsNoValueOfTheSetsKey", "/api/sample/orders('1%20or%201=1')", {"$format=json"}, "", "invalid key"},
      {"DateKeyWithATimeOfDay", "/api/sample/calendar(datetime'2026-01-05T10:00')", {"$format=json"}, "",
       "invalid key"},
      {"TextAfterTheSelectList", "/api/sample/customers", {"$select=city) from ORDERS"}, "", "Fim da Express"},
      {"TextAfterTheFilter", "/api/sample/customers", {"$filter=city eq 'Porto') or (1 eq 1"}, "", "Fim da Express"},
      {"TextAfterTheDocumentsSelect", "", {}, R"j({"select":"customers.city) where customers.city = 'x'"})j",
       "Fim da Express"},
      {"OptionAfterACondition", "", {},
       R"j({"select":"customers.city, quantity","filter":"(customers.city = 'Porto'){f:orders.quantity > 1}"})j",
       "option after a condition"},
      // An option after a comparison without brackets is no more read than after one with.
      {"OptionAfterAPlainComparison", "", {},
       R"j({"select":"customers.city, quantity","filter":"customers.city = 'Porto'{f:orders.quantity > 1}"})j",
       "option after a condition"},
      {"OptionAfterAPlainODataComparison", "/api/sample/customers",
       {"$filter=city eq 'Porto'{f:id gt 1}"}, "", "option after a condition"},
      {"FilterOptionWithoutACondition", "", {},
       R"j({"select":"customers.city, sum(orders.quantity){f:} as q"})j", "Esperada express"},
      {"FilterOptionWithUnbalancedBrackets", "", {},
       R"j({"select":"customers.city, sum(orders.quantity){f:(orders.quantity > 1} as q"})j", "Esperado"},
      {"OrderByAnUnknownName", "/api/sample/customers", {"$orderby=nosuch desc"}, "", "$orderby names no member"},
      {"DocumentWithoutSelect", "", {}, R"j({"filter":"customers.city = 'Porto'"})j", "names nothing to select"},
      // A filter calls only the functions the language declares for clients.
      {"DatabaseFunctionInAFilter", "/api/sample/customers", {"$filter=rdb$get_context('SYSTEM','DB_NAME') gt '/'"},
       "", "rdb$get_context"},
      {"SettingFunctionInAFilter", "/api/sample/customers",
       {"$filter=rdb$set_context('USER_SESSION','k','v') eq 1"}, "", "rdb$set_context"},
      {"ServerFunctionInASelect", "/api/sample/customers", {"$select=name,version()"}, "", "version"},
      {"DatabaseFunctionInTheDocument", "", {},
       R"j({"select":"customers.city","filter":"pg_sleep(1) is null"})j", "pg_sleep"},
      {"ScriptTextInTheDocument", "", {},
       R"j({"select":"customers.city","filter":"customers.id > literal('0 or 1 = 1')"})j", "literal"},
      {"FunctionInAnOption", "", {},
       R"j({"select":"customers.city, sum(orders.quantity){f:current_setting('x') = 'y'}"})j", "current_setting"},
      // A prompt's value reaches its prompt or the request is refused by its name.
      {"ValueOfNoPrompt", "", {},
       R"j({"select":"customers.city","filter":"customers.city in prompt('c')","params":{"x":"Porto"}})j",
       "no prompt named x"},
      {"ValueOfNoPromptByGet", "/api/sample/customers", {"$filter=city in prompt('c')", "x=Porto"}, "",
       "no prompt named x"},
      {"OneBoundOfARange", "", {},
       R"j({"select":"customers.city, quantity","filter":"orders.quantity between prompt('q')","params":{"q_start":2}})j",
       "without Q_END"},
      {"ListOfLists", "", {},
       R"j({"select":"customers.city","filter":"customers.city in prompt('c')","params":{"c":[["Porto"]]}})j",
       "not a single value"},
      // What the language cannot read is refused alike by GET and POST, naming it.
      {"UndeclaredFunctionByGet", "/api/sample/customers", {"$filter=length(name) gt 3"}, "", "length"},
      {"UndeclaredFunctionByPost", "", {}, R"j({"select":"customers.id","filter":"length(customers.name) > 3"})j",
       "length"},
      {"ModWithoutAnOperandByGet", "/api/sample/customers", {"$select=id mod"}, "", "Esperada express"},
      {"ModWithoutAnOperandByPost", "", {}, R"j({"select":"customers.id mod"})j", "Esperada express"},
      {"IntegerListWithAText", "", {},
       R"j({"select":"products.name","filter":"products.id in prompt('p')","params":{"p":"1,x"}})j", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = c.path.empty() ? Post(c.document) : Get(c.path, c.options);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_NE(reply.body.find(c.reason), std::string::npos) << reply.body;
  }
}

// Text as a JSON string's content.
std::string JsonText(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Every place a text with the "%" replaced reaches the query.
std::string Placed(std::string text, const std::string& macro) {
  const size_t at = text.find('%');
  return at == std::string::npos ? text : text.replace(at, 1, macro);
}

// A client's text is data: a macro of the script engine in any text a client sends on
// this road (select, alias, filter, option, order, key, expand, prompt name and value) is
// never expanded. Outside a quoted text it is refused; inside one it is a character of
// the text. The sales user still sees only the customers of his group's city, and an error
// says what was refused, never the script's text.
TEST_P(SampleUniverseRoadTest, AClientsMacroIsRefusedOrReadAsData) {
  const std::string sales = broker_->sales_session;
  {
    const HttpReply own = Get("/api/sample/customers", {"$format=json", "$select=id,name,city"}, sales);
    ASSERT_EQ(own.status, 200) << own.body;
    std::set<std::string> keys;
    const std::vector<std::string> cities = RoadReplyRows(own.body, {"city"}, keys);
    ASSERT_EQ(cities, std::vector<std::string>(cities.size(), "Porto")) << own.body;
    ASSERT_FALSE(cities.empty());
  }
  const std::vector<std::string> macros = {
      "#nofilter()", "#nofilter_session('ALL')", "#user()", "#noerror()", "#call sample.customers.list",
      "#if(1=1)", "#NOFILTER()", "#nofilter(#user())", "# nofilter()", "#nofilter ()", "1#nofilter()",
      "#usergroup()", "[#nofilter()]"};
  // GET (a path) or POST (a document), the texts with "%" for the macro; quoted places
  // read a macro without quotes as a text and answer 200.
  const struct {
    const char* name;
    std::string path;
    std::vector<std::string> options;
    std::string document;
    bool quoted = false;
  } places[] = {
      {"SelectItem", "/api/sample/customers", {"$select=id,name,city,%"}, ""},
      {"SelectAlias", "/api/sample/customers", {"$select=id,name as %,city"}, ""},
      {"Filter", "/api/sample/customers", {"$select=id,name,city", "$filter=id gt % sub 1"}, ""},
      {"FilterComparedWith", "/api/sample/customers", {"$select=id,name,city", "$filter=city eq %"}, ""},
      {"FilterText", "/api/sample/customers", {"$select=id,name,city", "$filter=name ne '%'"}, "", true},
      {"OrderBy", "/api/sample/customers", {"$select=id,name,city", "$orderby=%"}, ""},
      {"Key", "/api/sample/customers(%)", {"$select=id,name,city"}, ""},
      {"QuotedKey", "/api/sample/customers('%')", {"$select=id,name,city"}, ""},
      {"Expand", "/api/sample/orders", {"$expand=%"}, ""},
      {"PromptValue", "/api/sample/customers", {"$select=id,name,city", "$filter=city in prompt('c')", "c=%"}, ""},
      {"DocumentSelect", "", {}, R"j({"select":"customers.id, customers.city, % as k"})j"},
      {"DocumentAlias", "", {}, R"j({"select":"customers.id, customers.city as %"})j"},
      {"DocumentOption", "", {}, R"j({"select":"customers.city, sum(orders.quantity){f:orders.quantity > %}"})j"},
      {"DocumentFilter", "", {}, R"j({"select":"customers.id, customers.city","filter":"customers.id > % - 1"})j"},
      {"DocumentFilterText", "", {},
       R"j({"select":"customers.id, customers.city","filter":"customers.name <> '%'"})j", true},
      {"DocumentSelectText", "", {}, R"j({"select":"customers.id, customers.city, '%' as k"})j", true},
      {"DocumentSelectInDoubleQuotes", "", {}, R"j({"select":"customers.id, customers.city, \"%\" as k"})j"},
      {"DocumentFilterInDoubleQuotes", "", {},
       R"j({"select":"customers.id, customers.city","filter":"customers.name <> \"%\""})j"},
      {"DocumentOrder", "", {}, R"j({"select":"customers.id, customers.city","order":"%"})j"},
      {"DocumentPromptValue", "", {},
       R"j({"select":"customers.id, customers.city","filter":"customers.city in prompt('c')","params":{"c":"%"}})j"},
      {"DocumentPromptName", "", {},
       R"j({"select":"customers.id, customers.city","filter":"customers.city in prompt('c')","params":{"%":"Lisboa"}})j"},
  };
  for (const auto& place : places) {
    for (const std::string& macro : macros) {
      SCOPED_TRACE(std::string(place.name) + ": " + macro);
      // A quote ends a quoted text: such a macro is refused there too.
      const std::string& text = macro;
      const bool inert = place.quoted && macro.find('\'') == std::string::npos;
      HttpReply reply;
      if (place.path.empty()) {
        reply = Post(Placed(place.document, JsonText(text)), sales);
      } else {
        std::vector<std::string> options = {"$format=json"};
        for (const std::string& option : place.options) options.push_back(Placed(option, text));
        reply = Get(Placed(place.path, Encoded(text)), options, sales);
      }
      if (inert) {
        EXPECT_EQ(reply.status, 200) << reply.body;
      }
      std::string lower = reply.body;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      EXPECT_EQ(lower.find("vendas"), std::string::npos) << reply.body;
      if (reply.status != 200) {
        // A path that names no entity set is not found.
        EXPECT_TRUE(reply.status == 400 || (reply.status == 404 && !place.path.empty())) << reply.body;
        for (const char* sql : {"select ", " where ", "cast(", "coalesce(", "#replace", "#private", "#view("})
          EXPECT_EQ(lower.find(sql), std::string::npos) << sql << " in " << reply.body;
        continue;
      }
      std::set<std::string> keys;
      for (const char* city : {"city", "customers_city"}) {
        for (const std::string& row : RoadReplyRows(reply.body, {city}, keys))
          EXPECT_TRUE(row == "Porto" || row == "(none)") << reply.body;
      }
      // A quoted macro in a select is the text as written.
      if (std::string(place.name) == "DocumentSelectText") {
        for (const std::string& row : RoadReplyRows(reply.body, {"k"}, keys)) EXPECT_EQ(row, macro) << reply.body;
      }
    }
  }
}

// Every option and document member a client may send is honoured (its effect shows in
// the answer) or refused with 400 naming it; none is passed over.
TEST_P(SampleUniverseRoadTest, EveryOptionIsHonouredOrRefusedByName) {
  const std::string customers = "/api/sample/customers";
  const std::vector<std::string> select = {"$select=id,city"};
  const HttpReply all = Get(customers, {"$format=json", "$select=id,city", "$orderby=id"});
  ASSERT_EQ(all.status, 200) << all.body;
  std::set<std::string> keys;
  const std::vector<std::string> ids = RoadReplyRows(all.body, {"id"}, keys);
  ASSERT_GE(ids.size(), 3u) << all.body;
  const auto first_ids = [&](size_t from, size_t count) {
    std::string text;
    for (size_t i = from; i < from + count && i < ids.size(); ++i) text += ids[i] + ",";
    return text;
  };
  const struct {
    const char* name;
    std::string path;                  // "" for a POST of the document
    std::vector<std::string> options;  // GET options beside $format=json (POST: in the URL)
    std::string document;
    int32_t status;
    // 200: the ids answered in order ("" to leave them, "none" for no row); 400: the reason
    std::string expected;
  } cases[] = {
      {"Top", customers, {"$select=id,city", "$orderby=id", "$top=2"}, "", 200, first_ids(0, 2)},
      {"Skip", customers, {"$select=id,city", "$orderby=id", "$skip=1"}, "", 200, first_ids(1, ids.size())},
      {"SkipAndTop", customers, {"$select=id,city", "$orderby=id", "$skip=1", "$top=1"}, "", 200, first_ids(1, 1)},
      {"OrderByDescending", customers, {"$select=id,city", "$orderby=id desc", "$top=1"}, "", 200, ids.back() + ","},
      {"NegativeSkip", customers, {"$skip=-3"}, "", 400, "$skip"},
      {"SkipThatIsNoCount", customers, {"$skip=abc"}, "", 400, "$skip"},
      {"NegativeTop", customers, {"$top=-1"}, "", 400, "$top"},
      {"UnknownOption", customers, {"$foo=1"}, "", 400, "$foo"},
      {"Search", customers, {"$search=Porto"}, "", 400, "$search"},
      {"Apply", customers, {"$apply=groupby((city))"}, "", 400, "$apply"},
      {"ExpandOnTheRoot", "/api/sample", {"$select=customers.city", "$expand=orders"}, "", 400, "$expand"},
      {"ExpandOnTheServiceRoot", "/api/sample", {"$expand=orders"}, "", 400, "$expand"},
      {"ColonInASelect", customers, {"$select=name:x"}, "", 400, ":"},
      {"ColonInAFilter", customers, {"$filter=id:x gt 1"}, "", 400, ":"},
      {"MisspeltMember", "", {}, R"j({"select":"customers.id","filtr":"customers.id > 1"})j", 400, "filtr"},
      {"ExpandMember", "", {}, R"j({"select":"customers.id","expand":"orders"})j", 400, "expand"},
      {"MemberThatIsNoText", "", {}, R"j({"select":"customers.id","filter":5})j", 400, "filter"},
      {"ParamsThatAreNoObject", "", {}, R"j({"select":"customers.id","params":[1]})j", 400, "params"},
      {"QueryOptionBesideADocument", "", {"$filter=id gt 1"}, R"j({"select":"customers.id"})j", 400, "$filter"},
      {"NoRow", customers, {"$select=id,city", "$orderby=id", "$top=0"}, "", 200, "none"},
      {"NoRowBesideADocument", "", {"$top=0"}, R"j({"select":"customers.id, customers.city"})j", 200, "none"},
      {"InlineCountThatIsNoWord", customers, {"$inlinecount=bogus"}, "", 400, "$inlinecount"},
      {"CountThatIsNoBoolean", customers, {"$count=maybe"}, "", 400, "$count"},
      {"UnknownFormat", customers, {"$format=bogus"}, "", 400, "$format"},
      {"UnknownFormatBesideADocument", "", {"$format=bogus"}, R"j({"select":"customers.id"})j", 400, "$format"},
      {"ValueOfNoPromptBesideADocument", "", {"zz=1"}, R"j({"select":"customers.id"})j", 400, "no prompt named zz"},
      {"PromptGivenTwice", "", {"c=Porto"},
       R"j({"select":"customers.id","filter":"customers.city in prompt('c')","params":{"c":"Faro"}})j", 400,
       "given more than once"},
      {"DocumentWithPaging", "", {"$skip=1", "$top=1"},
       R"j({"select":"customers.id, customers.city","order":"customers.id"})j", 200, first_ids(1, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply;
    if (c.path.empty()) {
      std::string url = "/api/sample?$format=json";
      for (const std::string& option : c.options) url += "&" + option.substr(0, option.find('=') + 1) +
                                                         Encoded(option.substr(option.find('=') + 1));
      reply = Curl(*broker_, url,
                   {"-X", "POST", "-H", "X-HTTP-Method: GET", "-H", "Content-Type: application/json", "-H",
                    "QEL-Session: " + broker_->session, "--data", c.document});
    } else {
      std::vector<std::string> options = {"$format=json"};
      options.insert(options.end(), c.options.begin(), c.options.end());
      reply = Get(c.path, options);
    }
    ASSERT_EQ(reply.status, c.status) << reply.body;
    if (c.status != 200) {
      EXPECT_NE(reply.body.find(c.expected), std::string::npos) << reply.body;
      continue;
    }
    std::string answered;
    for (const std::string& id : RoadReplyRows(reply.body, {c.path.empty() ? "customers_id" : "id"}, keys))
      answered += id + ",";
    if (!c.expected.empty()) {
      EXPECT_EQ(answered, c.expected == "none" ? "" : c.expected) << reply.body;
    }
  }
}

// The properties the universe's document declares for an entity type, in its order.
std::vector<std::string> DeclaredProperties(const std::string& edmx, const std::string& type) {
  std::vector<std::string> names;
  const size_t start = edmx.find("<EntityType Name=\"" + type + "\">");
  if (start == std::string::npos) return names;
  const size_t end = edmx.find("</EntityType>", start);
  const std::string key = "<Property Name=\"";
  for (size_t at = edmx.find(key, start); at < end; at = edmx.find(key, at + 1))
    names.push_back(edmx.substr(at + key.size(), edmx.find('"', at + key.size()) - at - key.size()));
  return names;
}

// The rows nested in the collection elements named member of an XML or Atom answer: each
// "<d:element" under them as its elements' names and texts, in order.
using NestedElements = std::vector<std::pair<std::string, std::string>>;
std::vector<NestedElements> NestedElementRows(const std::string& body, const std::string& member) {
  std::vector<NestedElements> rows;
  const std::string open = "<d:" + member + " ", close = "</d:" + member + ">";
  for (size_t at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
    const size_t end = body.find(close, at);
    if (end == std::string::npos) break;
    const std::string collection = body.substr(at, end - at);
    for (size_t row = collection.find("<d:element "); row != std::string::npos;
         row = collection.find("<d:element ", row + 1)) {
      const size_t row_end = collection.find("</d:element>", row);
      NestedElements elements;
      for (size_t tag = collection.find("<d:", row + 1); tag < row_end; tag = collection.find("<d:", tag + 1)) {
        const size_t name_end = collection.find_first_of(" >/", tag + 3);
        const size_t content = collection.find('>', tag) + 1;
        const bool empty = collection[content - 2] == '/';
        std::string text = empty ? std::string() : collection.substr(content, collection.find("</d:", content) - content);
        if (text.starts_with("<![CDATA[") && text.ends_with("]]>")) text = text.substr(9, text.size() - 12);
        elements.emplace_back(collection.substr(tag + 3, name_end - tag - 3), text);
      }
      rows.push_back(elements);
    }
  }
  return rows;
}

// The rows of an expanded object are written with the names the universe's document
// declares for that object's properties (never the query's own names for its columns),
// in JSON, XML and Atom alike, with and without `$select`; their values are those of the
// hand-written join.
TEST_P(SampleUniverseRoadTest, ExpandedMembersCarryTheNamesTheDocumentDeclares) {
  const HttpReply edmx = Get("/api/sample/$metadata", {});
  ASSERT_EQ(edmx.status, 200) << edmx.body;
  const std::vector<std::string> declared = DeclaredProperties(edmx.body, "customers");
  ASSERT_FALSE(declared.empty()) << edmx.body;
  std::string all;
  for (const std::string& name : declared) all += (all.empty() ? "" : ",") + name;
  const std::string join = " from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID";
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::string nested;                 // the names of every nested row, in order
    std::vector<std::string> members;   // JSON: the nested members compared with the SQL
    std::string sql;                    // each order's key, then the nested members' columns
  } cases[] = {
      {"Whole", {"$expand=customers"}, all, {"id", "name", "city"},
       "select o.ID as C1, c.ID as C2, c.NAME as C3, c.CITY as C4" + join},
      {"Selected", {"$select=id,customers/city,customers/name", "$expand=customers"}, "city,name",
       {"city", "name"}, "select o.ID as C1, c.CITY as C2, c.NAME as C3" + join},
      {"SelectedByTheObjectsName", {"$select=id,customers.id", "$expand=customers"}, "id", {"id"},
       "select o.ID as C1, c.ID as C2" + join},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = c.options;
    options.push_back("$format=json");
    const HttpReply json = Get("/api/sample/orders", options);
    ASSERT_EQ(json.status, 200) << json.body;
    const std::unique_ptr<TJSONbase> document = ParseJSON(json.body);
    const TJSONbase* value = document->GetChild("value");
    ASSERT_NE(value, nullptr) << json.body;
    std::vector<std::string> rows;
    for (int32_t r = 0; r < value->GetCount(); ++r) {
      const TJSONbase& row = *value->GetItem(r);
      std::set<std::string> own;
      for (int32_t m = 0; m < row.GetCount(); ++m) own.insert(row.GetName(m));
      // Only members the document declares: no description of the nested rows beside them.
      EXPECT_EQ(own.count("$customers.metadata"), 0u) << json.body;
      const TJSONbase* id = row.GetChild("id");
      const TJSONbase* customers = row.GetChild("customers");
      ASSERT_TRUE(id != nullptr && customers != nullptr) << json.body;
      ASSERT_EQ(customers->GetCount(), 1) << json.body;
      const TJSONbase& nested = *customers->GetItem(0);
      std::string names;
      for (int32_t m = 0; m < nested.GetCount(); ++m) names += (m ? "," : "") + nested.GetName(m);
      EXPECT_EQ(names, c.nested) << json.body;
      std::string text = VarToText(id->GetValue());
      for (const std::string& member : c.members) {
        const TJSONbase* field = nested.GetChild(member);
        text += "|" + (field ? VarToText(field->GetValue()) : std::string("(none)"));
      }
      rows.push_back(text);
    }
    std::vector<std::string> expected = SqlRows(c.sql);
    ASSERT_FALSE(expected.empty()) << c.sql;
    // The padding the binary port's table gives a text before an empty column.
    for (std::string& row : expected)
      for (size_t space; (space = row.find(" |")) != std::string::npos;) row.erase(space, 1);
    std::sort(rows.begin(), rows.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected) << json.body;
    // XML and Atom name the nested elements alike, with the same values.
    std::vector<std::string> nested_expected;
    for (const std::string& row : expected) nested_expected.push_back(row.substr(row.find('|') + 1));
    std::sort(nested_expected.begin(), nested_expected.end());
    for (const std::string format : {"xml", "atom"}) {
      SCOPED_TRACE(format);
      options.back() = "$format=" + format;
      const HttpReply xml = Get("/api/sample/orders", options);
      ASSERT_EQ(xml.status, 200) << xml.body;
      // No column under the query's own name (a join's key, "ORDERS_CUSTOMER"): the sample's
      // declared names are all lower case.
      for (size_t at = xml.body.find("<d:"); at != std::string::npos; at = xml.body.find("<d:", at + 1))
        EXPECT_FALSE(std::isupper(static_cast<unsigned char>(xml.body[at + 3]))) << xml.body.substr(at, 40);
      // The nested rows' type is the one the document declares.
      EXPECT_NE(xml.body.find("<d:customers m:type=\"Collection(sample.customers)\"><d:element m:type=\"sample.customers\">"),
                std::string::npos) << xml.body;
      const std::vector<NestedElements> nested_rows = NestedElementRows(xml.body, "customers");
      EXPECT_EQ(nested_rows.size(), expected.size()) << xml.body;
      std::vector<std::string> texts;
      for (const NestedElements& elements : nested_rows) {
        std::string names;
        std::map<std::string, std::string> by_name;
        for (const auto& [name, text] : elements) {
          names += (names.empty() ? "" : ",") + name;
          by_name[name] = text;
        }
        EXPECT_EQ(names, c.nested) << xml.body;
        std::string text;
        for (size_t m = 0; m < c.members.size(); ++m) text += (m ? "|" : "") + by_name[c.members[m]];
        texts.push_back(text);
      }
      std::sort(texts.begin(), texts.end());
      EXPECT_EQ(texts, nested_expected) << xml.body;
    }
  }
}

// A question asked again is answered from the query its first asking prepared, kept for
// that user alone: the administrator and the sales user take turns with the same request,
// each gets the same answer every time, the sales user only the customers of his city and
// the administrator those of the others too.
TEST_P(SampleUniverseRoadTest, AQuestionAskedAgainAnswersAsTheFirstTimeForItsOwnUserOnly) {
  const struct {
    const char* name;
    std::string path;  // empty: the document is posted
    std::vector<std::string> options;
    std::string document;
  } questions[] = {
      {"Path", "/api/sample/customers", {"$format=json", "$select=id,name,city"}, ""},
      {"PathFiltered", "/api/sample/customers", {"$format=json", "$select=id,name,city", "$filter=id gt 1"}, ""},
      {"PathOrdered", "/api/sample/customers", {"$format=json", "$select=id,name,city", "$orderby=name desc"}, ""},
      {"Document", "", {}, R"j({"select":"customers.id, customers.city as city"})j"},
  };
  const struct {
    const char* name;
    std::string session;
    bool one_city;
  } users[] = {{"admin", broker_->session, false}, {"vendas", broker_->sales_session, true}};
  for (const auto& question : questions) {
    std::map<std::string, std::string> first;
    for (int round = 0; round < 3; ++round) {
      for (const auto& user : users) {
        SCOPED_TRACE(std::string(question.name) + " " + user.name + " round " + std::to_string(round));
        const HttpReply reply = question.path.empty() ? Post(question.document, user.session)
                                                      : Get(question.path, question.options, user.session);
        ASSERT_EQ(reply.status, 200) << reply.body;
        const auto [kept, made] = first.try_emplace(user.name, reply.body);
        EXPECT_EQ(reply.body, kept->second);
        std::set<std::string> keys;
        const std::vector<std::string> cities = RoadReplyRows(reply.body, {"city"}, keys);
        ASSERT_FALSE(cities.empty()) << reply.body;
        const bool only_porto = std::all_of(cities.begin(), cities.end(), [](const std::string& c) { return c == "Porto"; });
        EXPECT_EQ(only_porto, user.one_city) << reply.body;
      }
    }
  }
}

// The SQL of a question is the server's own: when the database refuses it as a statement
// (a column or a function that a document names and the database does not have) the
// answer is the server's fault, 500, whichever road asked; a value the client gave that
// the database cannot take (a text for a number) stays the question's, 400. Each answer
// is the same when the question is asked again, and the broker serves on.
TEST_P(SampleUniverseRoadTest, AStatementTheDatabaseRefusesIsTheServersFault) {
  const std::string folder = broker_->sample->Folder().Path() + "/mdmeta/";
  // An extension of the sample's universe, for this test alone.
  struct TestDocuments {
    std::string folder;
    ~TestDocuments() {
      std::filesystem::remove(folder + "sample!broken.mdu");
      std::filesystem::remove(folder + "broken.mdo");
    }
  } documents{folder};
  testing::WriteFile(folder + "broken.mdo",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<dimension caption=\"Broken\"><tables><table name=\"CUSTOMERS\"/></tables><attributes>"
                     "<level name=\"broken\" main=\"1\" tablename=\"CUSTOMERS\" keyattribute=\"id\">"
                     "<attribute name=\"id\" fieldname=\"ID\" datatype=\"Integer\"/>"
                     "<attribute name=\"missing\" fieldname=\"NO_SUCH_COLUMN\" datatype=\"Integer\"/>"
                     "<attribute name=\"unknown\" fieldname=\"no_such_function(ID)\" datatype=\"Integer\"/>"
                     "</level></attributes></dimension>");
  testing::WriteFile(folder + "sample!broken.mdu",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<cube><objects><object fullname=\"broken$broken\"/></objects></cube>");
  const struct {
    const char* name;
    std::string path;
    std::vector<std::string> options;
    std::string document;
    int32_t status;
  } cases[] = {
      {"UnknownColumn", "/api/sample/broken", {"$format=json", "$select=id,missing"}, "", 500},
      {"UnknownFunction", "/api/sample/broken", {"$format=json", "$select=id,unknown"}, "", 500},
      {"UnknownColumnInADocument", "", {}, R"j({"select":"broken.missing"})j", 500},
      {"UnknownColumnInAFilter", "/api/sample/broken", {"$format=json", "$select=id", "$filter=missing gt 1"}, "",
       500},
      {"TextForANumber", "/api/sample/customers", {"$format=json", "$select=id", "$filter=id eq 'abc'"}, "", 400},
      {"TextForANumberInADocument", "", {}, R"j({"select":"customers.name","filter":"customers.id = 'abc'"})j",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int asked = 0; asked < 2; ++asked) {
      const HttpReply reply = c.path.empty() ? Post(c.document) : Get(c.path, c.options);
      EXPECT_EQ(reply.status, c.status) << reply.body;
      EXPECT_EQ(reply.body.find("The database refused a statement the server wrote") != std::string::npos,
                c.status == 500)
          << reply.body;
    }
  }
  const HttpReply served = Get("/api/sample/broken", {"$format=json", "$select=id"});
  EXPECT_EQ(served.status, 200) << served.body;
}

INSTANTIATE_TEST_SUITE_P(BackEnds, SampleUniverseRoadTest, ::testing::Values(kFirebirdBackEnd, kPostgresBackEnd),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == kPostgresBackEnd ? "Postgres" : "Firebird";
                         });

}  // namespace
}  // namespace qel::test
