// The questions asked of the sample shop's universe (sample/mdmeta) as MDQ statements, each
// beside the SQL a careful person writes by hand for the same question over the sample's
// tables. The hand-written text runs on Firebird and PostgreSQL alike (`pg_sql` only where
// the two must differ); parameters stand where the statement has a prompt.
//
// Where the statement leaves a choice open, the hand-written SQL takes the reading its
// comment gives, so that a generator that reads it otherwise shows up as a difference:
// rank places the largest value first and equal values share a place, the next value
// taking the next place (the ranking of the query view's answer); rsum runs along the dimension's ascending order;
// a union measure adds its operands' rows; a date period covers whole days.
#pragma once

#include <string>
#include <vector>

namespace qel::mdq_diff {

enum class TParamKind { kText, kInteger, kDate };

struct TCaseParam {
  const char* name;  // as the script names it; prompts of ranges give name_start, name_end
  TParamKind kind;
  const char* value;
};

struct TMdqCase {
  const char* name;
  const char* mdq;
  const char* sql;
  const char* pg_sql = nullptr;  // PostgreSQL's text where it differs
  bool ordered = false;          // the rows' order is part of the answer
  double tolerance = 0;          // relative, for averages of integers only
  std::vector<TCaseParam> params = {};
  // A statement that writes: the select that shows what it did, run after it (and before,
  // to see that it changed something); the write is rolled back.
  const char* check_sql = nullptr;
  // Asked for as the query view asks: prepared first (every prompt taken as answered, a
  // list prompt given no items yet), then written with the prompts' values.
  bool prepared = false;
};

// The joins every case repeats.
#define QEL_MDQ_ORDERS_CUSTOMERS " from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID "
#define QEL_MDQ_ORDERS_PRODUCTS " from ORDERS o join PRODUCTS p on p.ID = o.PRODUCT_ID "
#define QEL_MDQ_ORDERS_BOTH \
  " from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID join PRODUCTS p on p.ID = o.PRODUCT_ID "

inline const std::vector<TMdqCase>& MdqCases() {
  static const std::vector<TMdqCase> cases = {
      {.name = "PlainTotalsByCity",
       .mdq = "select customers.city.city, sum(orders.quantity) as qty",
       .sql = "select c.CITY, sum(o.QTY) as QTY" QEL_MDQ_ORDERS_CUSTOMERS "group by c.CITY"},
      {.name = "UniverseMeasuresByProduct",
       .mdq = "select products.name, quantity, amount",
       .sql = "select p.NAME, sum(o.QTY), count(o.ID)" QEL_MDQ_ORDERS_PRODUCTS "group by p.NAME"},
      {.name = "YearsAndMonthsOfTheCalendar",
       .mdq = "select calendar.year.year, calendar.month.month, sum(orders.quantity)",
       .sql = "select extract(year from o.CREATED), extract(month from o.CREATED), sum(o.QTY) from ORDERS o "
              "group by extract(year from o.CREATED), extract(month from o.CREATED)"},
      {.name = "DistinctCitiesOfOrders",
       .mdq = "select distinct customers.city.city where orders.quantity > 8",
       .sql = "select distinct c.CITY" QEL_MDQ_ORDERS_CUSTOMERS "where o.QTY > 8"},
      {.name = "FilterAndWithAnOrGroup",
       .mdq = "select customers.city.city, products.name, sum(orders.quantity) "
              "where customers.city.city = 'Lisboa' and (products.name = 'Pen 1' or orders.quantity > 6)",
       .sql = "select c.CITY, p.NAME, sum(o.QTY)" QEL_MDQ_ORDERS_BOTH
              "where c.CITY = 'Lisboa' and (p.NAME = 'Pen 1' or o.QTY > 6) group by c.CITY, p.NAME"},
      {.name = "FilterOrOfAndGroups",
       .mdq = "select customers.customers.name, amount "
              "where (customers.city.city = 'Porto' and orders.quantity >= 8) or "
              "(customers.city.city = 'Faro' and products.name in ('Ruler 1', 'Ruler 2'))",
       .sql = "select c.NAME, count(o.ID)" QEL_MDQ_ORDERS_BOTH
              "where (c.CITY = 'Porto' and o.QTY >= 8) or (c.CITY = 'Faro' and p.NAME in ('Ruler 1', 'Ruler 2')) "
              "group by c.NAME"},
      // "and" and "or" bind in the order written, without precedence: the first two
      // conditions together, then the third.
      {.name = "FilterOrThenAndWithoutBrackets",
       .mdq = "select customers.city.city, sum(orders.quantity) "
              "where customers.city.city = 'Lisboa' or customers.city.city = 'Porto' and orders.quantity > 8",
       .sql = "select c.CITY, sum(o.QTY)" QEL_MDQ_ORDERS_CUSTOMERS
              "where (c.CITY = 'Lisboa' or c.CITY = 'Porto') and o.QTY > 8 group by c.CITY"},
      {.name = "FilterAndOrAndWithoutBrackets",
       .mdq = "select customers.city.city, products.name, count(orders.id) "
              "where orders.quantity > 7 and customers.city.city = 'Faro' or products.name = 'Pen 1' "
              "and orders.quantity < 3",
       .sql = "select c.CITY, p.NAME, count(o.ID)" QEL_MDQ_ORDERS_BOTH
              "where ((o.QTY > 7 and c.CITY = 'Faro') or p.NAME = 'Pen 1') and o.QTY < 3 group by c.CITY, p.NAME"},
      // The same inside a bracketed group, beside a condition outside it.
      {.name = "FilterGroupOfOrThenAnd",
       .mdq = "select customers.customers.name, sum(orders.quantity) where orders.quantity > 2 and "
              "(customers.city.city = 'Braga' or customers.city.city = 'Faro' and products.name = 'Ruler 1')",
       .sql = "select c.NAME, sum(o.QTY)" QEL_MDQ_ORDERS_BOTH
              "where o.QTY > 2 and ((c.CITY = 'Braga' or c.CITY = 'Faro') and p.NAME = 'Ruler 1') group by c.NAME"},
      {.name = "FilterCitiesNotInAList",
       .mdq = "select customers.city.city, sum(orders.quantity) where customers.city.city not in ('Lisboa', 'Porto')",
       .sql = "select c.CITY, sum(o.QTY)" QEL_MDQ_ORDERS_CUSTOMERS
              "where c.CITY not in ('Lisboa', 'Porto') group by c.CITY"},
      {.name = "FilterOnAMissingCity",
       .mdq = "select customers.customers.name, sum(orders.quantity) where customers.city.city is null",
       .sql = "select c.NAME, sum(o.QTY)" QEL_MDQ_ORDERS_CUSTOMERS "where c.CITY is null group by c.NAME"},
      {.name = "FilterByALookUpOfAnotherObject",
       .mdq = "select products.name, sum(orders.quantity) "
              "where customers.customers.name in collection(customers.city.city = 'Lisboa')",
       .sql = "select p.NAME, sum(o.QTY)" QEL_MDQ_ORDERS_BOTH
              "where c.NAME in (select NAME from CUSTOMERS where CITY = 'Lisboa') group by p.NAME"},
      // A look-up keyed on two attributes: the rows whose customer and product together
      // are among the pairs it keeps.
      {.name = "FilterByALookUpOfCustomerAndProductPairs",
       .mdq = "select customers.city.city, sum(orders.quantity) where customers.customers.id in "
              "collection(sum(orders.quantity){l:customers.customers.id,products.id} > 12)"
              "{l:customers.customers.id,products.id}",
       .sql = "select c.CITY, sum(o.QTY)" QEL_MDQ_ORDERS_CUSTOMERS
              "where exists (select 1 from (select CUSTOMER_ID, PRODUCT_ID from ORDERS group by CUSTOMER_ID, "
              "PRODUCT_ID having sum(QTY) > 12) m where m.CUSTOMER_ID = o.CUSTOMER_ID and m.PRODUCT_ID = o.PRODUCT_ID) "
              "group by c.CITY"},
      {.name = "CustomersWithOrders",
       .mdq = "select customers.customers.name where exists(orders)",
       .sql = "select c.NAME from CUSTOMERS c where exists (select 1 from ORDERS o where o.CUSTOMER_ID = c.ID)"},
      // Arithmetic on an attribute, and a sign, are computed as written: the member is the
      // expression, not the attribute it names.
      {.name = "DimensionArithmetic",
       .mdq = "select customers.customers.id, customers.customers.id * 2 as k",
       .sql = "select c.ID, c.ID * 2 from CUSTOMERS c"},
      {.name = "DimensionArithmeticAfterAConstant",
       .mdq = "select customers.customers.id, 10 - customers.customers.id as k",
       .sql = "select c.ID, 10 - c.ID from CUSTOMERS c"},
      {.name = "UnaryMinusOfAnAttribute",
       .mdq = "select customers.customers.id, -customers.customers.id as k",
       .sql = "select c.ID, -c.ID from CUSTOMERS c"},
      {.name = "UnaryMinusOfAConstant",
       .mdq = "select customers.city.city, - 3 as k",
       .sql = "select distinct c.CITY, -3 from CUSTOMERS c"},
      {.name = "PromptsOfOneValue",
       .mdq = "select customers.customers.name, sum(orders.quantity) "
              "where customers.city.city = prompt('city') and calendar.year.year = prompt('order_year')",
       .sql = "select c.NAME, sum(o.QTY)" QEL_MDQ_ORDERS_CUSTOMERS
              "where c.CITY = :CITY and extract(year from o.CREATED) = :ORDER_YEAR group by c.NAME",
       .params = {{"CITY", TParamKind::kText, "Braga"}, {"ORDER_YEAR", TParamKind::kInteger, "2026"}}},
      {.name = "PromptOfOneCity",
       .mdq = "select customers.customers.name, sum(orders.quantity) where customers.city.city = prompt('city')",
       .sql = "select c.NAME, sum(o.QTY)" QEL_MDQ_ORDERS_CUSTOMERS "where c.CITY = :CITY group by c.NAME",
       .params = {{"CITY", TParamKind::kText, "Porto"}}},
      // A list prompt: its items are given as one text, separated by commas.
      {.name = "PromptOfAListOfCities",
       .mdq = "select customers.customers.name, sum(orders.quantity) where customers.city.city in prompt('cities')",
       .sql = "select c.NAME, sum(o.QTY)" QEL_MDQ_ORDERS_CUSTOMERS
              "where c.CITY in ('Lisboa', 'Porto') group by c.NAME",
       .params = {{"CITIES", TParamKind::kText, "Lisboa,Porto"}},
       .prepared = true},
      {.name = "PromptOfAListOfCitiesLeftOut",
       .mdq = "select customers.city.city, count(orders.id) where customers.city.city not in prompt('cities') "
              "or orders.quantity = 9",
       .sql = "select c.CITY, count(o.ID)" QEL_MDQ_ORDERS_CUSTOMERS
              "where c.CITY not in ('Lisboa', 'Faro', 'Braga') or o.QTY = 9 group by c.CITY",
       .params = {{"CITIES", TParamKind::kText, "Lisboa,Faro,'Braga'"}},
       .prepared = true},
      {.name = "PromptOfARange",
       .mdq = "select calendar.month.month, amount where calendar.month.month between prompt('months')",
       .sql = "select extract(month from o.CREATED), count(o.ID) from ORDERS o "
              "where extract(month from o.CREATED) between :MONTHS_START and :MONTHS_END "
              "group by extract(month from o.CREATED)",
       .params = {{"MONTHS_START", TParamKind::kInteger, "3"}, {"MONTHS_END", TParamKind::kInteger, "6"}}},
      {.name = "DatePeriodOfWholeDays",
       .mdq = "select products.name, sum(orders.quantity) where orders.created between prompt('period')",
       .sql = "select p.NAME, sum(o.QTY)" QEL_MDQ_ORDERS_PRODUCTS
              "where cast(o.CREATED as date) between :PERIOD_START and :PERIOD_END group by p.NAME",
       .params = {{"PERIOD_START", TParamKind::kDate, "2026-02-01"},
                  {"PERIOD_END", TParamKind::kDate, "2026-03-15"},
                  {"PERIOD_INTERVAL", TParamKind::kInteger, "0"}}},
      // Customers without a city share the total of the orders of customers without one.
      {.name = "MeasureAtTheCityLevel",
       .mdq = "select customers.customers.name, customers.city.city, sum(orders.quantity) as qty, "
              "sum(orders.quantity){l:customers.city.city} as city_qty",
       .sql = "select c.NAME, c.CITY, sum(o.QTY), t.CITY_QTY" QEL_MDQ_ORDERS_CUSTOMERS
              "join (select c2.CITY, sum(o2.QTY) as CITY_QTY from ORDERS o2 join CUSTOMERS c2 on c2.ID = "
              "o2.CUSTOMER_ID group by c2.CITY) t on t.CITY is not distinct from c.CITY "
              "group by c.NAME, c.CITY, t.CITY_QTY"},
      {.name = "TopTotalBesideEachCity",
       .mdq = "select customers.city.city, sum(orders.quantity) as qty, sum(orders.quantity){l:_top} as all_qty",
       .sql = "select c.CITY, sum(o.QTY), t.ALL_QTY" QEL_MDQ_ORDERS_CUSTOMERS
              "cross join (select sum(QTY) as ALL_QTY from ORDERS) t group by c.CITY, t.ALL_QTY"},
      // A measure over its total: each city's thousandths of all the units ordered, beside
      // the city's orders (integer division on both back ends).
      {.name = "ThousandthsOfTheTopTotalByCity",
       .mdq = "select customers.city.city, count(orders.id) as n, "
              "sum(orders.quantity) * 1000 / sum(orders.quantity){l:_top} as share",
       .sql = "select c.CITY, count(o.ID), sum(o.QTY) * 1000 / t.ALL_QTY" QEL_MDQ_ORDERS_CUSTOMERS
              "cross join (select sum(QTY) as ALL_QTY from ORDERS) t group by c.CITY, t.ALL_QTY"},
      {.name = "TopTotalUnderAFilter",
       .mdq = "select products.name, sum(orders.quantity), sum(orders.quantity){l:_top} "
              "where calendar.year.year = 2025",
       .sql = "select p.NAME, sum(o.QTY), t.ALL_QTY" QEL_MDQ_ORDERS_PRODUCTS
              "cross join (select sum(QTY) as ALL_QTY from ORDERS where extract(year from CREATED) = 2025) t "
              "where extract(year from o.CREATED) = 2025 group by p.NAME, t.ALL_QTY"},
      {.name = "NestedAverageOfCustomerTotals",
       .mdq = "select customers.city.city, avg(sum(orders.quantity){l:customers.customers.id}) as mean_qty",
       .sql = "select t.CITY, avg(cast(t.QTY as double precision)) from (select c.CITY, c.ID, sum(o.QTY) as QTY"
              QEL_MDQ_ORDERS_CUSTOMERS "group by c.CITY, c.ID) t group by t.CITY",
       .tolerance = 1e-9},
      {.name = "NestedBestMonthOfEachProduct",
       .mdq = "select products.name, max(sum(orders.quantity){l:calendar.month.month})",
       .sql = "select t.NAME, max(t.QTY) from (select p.NAME, extract(month from o.CREATED) as M, sum(o.QTY) as QTY"
              QEL_MDQ_ORDERS_PRODUCTS "group by p.NAME, extract(month from o.CREATED)) t group by t.NAME"},
      // "+" names a level entry to compute at, like a bare entry; beside the report's own
      // measure the city's total repeats on every customer of the city.
      {.name = "MeasureAtAnIncludedLevel",
       .mdq = "select customers.customers.name, sum(orders.quantity) as qty, "
              "sum(orders.quantity){l:+customers.city.city} as city_qty",
       .sql = "select c.NAME, sum(o.QTY), t.CITY_QTY" QEL_MDQ_ORDERS_CUSTOMERS
              "join (select c2.CITY, sum(o2.QTY) as CITY_QTY from ORDERS o2 join CUSTOMERS c2 on c2.ID = "
              "o2.CUSTOMER_ID group by c2.CITY) t on t.CITY is not distinct from c.CITY "
              "group by c.NAME, t.CITY_QTY"},
      // The report's dimensions less the products: each product row shows its city's total.
      {.name = "MeasureWithoutTheProducts",
       .mdq = "select customers.city.city, products.name, sum(orders.quantity) as qty, "
              "sum(orders.quantity){l:~, -products} as city_qty",
       .sql = "select c.CITY, p.NAME, sum(o.QTY), t.CITY_QTY" QEL_MDQ_ORDERS_BOTH
              "join (select c2.CITY, sum(o2.QTY) as CITY_QTY from ORDERS o2 join CUSTOMERS c2 on c2.ID = "
              "o2.CUSTOMER_ID group by c2.CITY) t on t.CITY is not distinct from c.CITY "
              "group by c.CITY, p.NAME, t.CITY_QTY"},
      // Left out, the customers are read beside the products' totals: every city's row of a
      // product shows the product's total once, however many customers the city has.
      {.name = "ProductTotalBesideEachCity",
       .mdq = "select customers.city.city, products.name, sum(orders.quantity) as qty, "
              "sum(orders.quantity){l:~, -customers} as product_qty",
       .sql = "select c.CITY, p.NAME, sum(o.QTY), t.PQ" QEL_MDQ_ORDERS_BOTH
              "join (select p2.NAME, sum(o2.QTY) as PQ from ORDERS o2 join PRODUCTS p2 on p2.ID = "
              "o2.PRODUCT_ID group by p2.NAME) t on t.NAME = p.NAME group by c.CITY, p.NAME, t.PQ"},
      // The calendar left out: each year's row of a city shows the city's total over all
      // years once, though the calendar has a row per order.
      {.name = "CityTotalOverAllYears",
       .mdq = "select calendar.year.year, customers.city.city, sum(orders.quantity) as qty, "
              "sum(orders.quantity){l:~, -calendar} as all_years_qty",
       .sql = "select extract(year from o.CREATED), c.CITY, sum(o.QTY), t.CQ" QEL_MDQ_ORDERS_CUSTOMERS
              "join (select c2.CITY, sum(o2.QTY) as CQ from ORDERS o2 join CUSTOMERS c2 on c2.ID = "
              "o2.CUSTOMER_ID group by c2.CITY) t on t.CITY is not distinct from c.CITY "
              "group by extract(year from o.CREATED), c.CITY, t.CQ"},
      // A measure at the city level beside a report by city and product: every product row
      // of a city shows the city's total.
      {.name = "CityTotalBesideEachProduct",
       .mdq = "select customers.city.city, products.name, sum(orders.quantity) as qty, "
              "sum(orders.quantity){l:customers.city.city} as city_qty",
       .sql = "select c.CITY, p.NAME, sum(o.QTY), t.CITY_QTY" QEL_MDQ_ORDERS_BOTH
              "join (select c2.CITY, sum(o2.QTY) as CITY_QTY from ORDERS o2 join CUSTOMERS c2 on c2.ID = "
              "o2.CUSTOMER_ID group by c2.CITY) t on t.CITY is not distinct from c.CITY "
              "group by c.CITY, p.NAME, t.CITY_QTY"},
      // A measure grouped by an extreme ("<" first, ">" last) reads only the rows that hold
      // the extreme of the entry among the rows of its report row: here each product's
      // quantity ordered at its last order.
      {.name = "QuantityAtTheLastOrderOfEachProduct",
       .mdq = "select products.name, sum(orders.quantity){l:~,>orders.created} as last_qty",
       .sql = "select p.NAME, sum(o.QTY)" QEL_MDQ_ORDERS_PRODUCTS
              "where o.CREATED = (select max(o2.CREATED) from ORDERS o2 join PRODUCTS p2 on p2.ID = o2.PRODUCT_ID "
              "where p2.NAME = p.NAME) group by p.NAME"},
      // The first order of each city, the customers without a city making one city of their own.
      {.name = "QuantityAtTheFirstOrderOfEachCity",
       .mdq = "select customers.city.city, sum(orders.quantity){l:~,<orders.created} as first_qty",
       .sql = "select c.CITY, sum(o.QTY)" QEL_MDQ_ORDERS_CUSTOMERS
              "where o.CREATED = (select min(o2.CREATED) from ORDERS o2 join CUSTOMERS c2 on c2.ID = o2.CUSTOMER_ID "
              "where c2.CITY is not distinct from c.CITY) group by c.CITY"},
      // The where restricts the rows the extreme is taken from as well as those it picks.
      {.name = "QuantityAtTheLastOrderOfEachProductInACity",
       .mdq = "select products.name, sum(orders.quantity){l:~,>orders.created} as last_qty "
              "where customers.city.city = 'Lisboa'",
       .sql = "select p.NAME, sum(o.QTY)" QEL_MDQ_ORDERS_BOTH
              "where c.CITY = 'Lisboa' and o.CREATED = (select max(o2.CREATED) from ORDERS o2 "
              "join CUSTOMERS c2 on c2.ID = o2.CUSTOMER_ID join PRODUCTS p2 on p2.ID = o2.PRODUCT_ID "
              "where c2.CITY = 'Lisboa' and p2.NAME = p.NAME) group by p.NAME"},
      // An entry on the object of a report dimension: in each city the orders of its customer
      // with the highest number among those who ordered.
      {.name = "QuantityOfTheLastCustomerOfEachCity",
       .mdq = "select customers.city.city, sum(orders.quantity){l:~,>customers.customers.id} as last_qty",
       .sql = "select c.CITY, sum(o.QTY)" QEL_MDQ_ORDERS_CUSTOMERS
              "where o.CUSTOMER_ID = (select max(o2.CUSTOMER_ID) from ORDERS o2 join CUSTOMERS c2 on c2.ID = "
              "o2.CUSTOMER_ID where c2.CITY is not distinct from c.CITY) group by c.CITY"},
      // The same entry where the report does not read the customers: the extreme is met on
      // the orders' own column.
      {.name = "QuantityOfTheLastCustomerOfEachProduct",
       .mdq = "select products.name, sum(orders.quantity){l:~,>customers.customers.id} as last_qty",
       .sql = "select p.NAME, sum(o.QTY)" QEL_MDQ_ORDERS_PRODUCTS
              "where o.CUSTOMER_ID = (select max(o2.CUSTOMER_ID) from ORDERS o2 join PRODUCTS p2 on p2.ID = "
              "o2.PRODUCT_ID where p2.NAME = p.NAME) group by p.NAME"},
      // An entry on the calendar's day, by month of the year: the quantity of the month's last
      // order day (a day, not a moment: every order of that day counts).
      {.name = "QuantityOnTheLastOrderDayOfEachMonth",
       .mdq = "select calendar.month.month, sum(orders.quantity){l:~,>calendar.dates.day} as last_day_qty",
       .sql = "select extract(month from o.CREATED), sum(o.QTY) from ORDERS o where cast(o.CREATED as date) = "
              "(select max(cast(o2.CREATED as date)) from ORDERS o2 where extract(month from o2.CREATED) = "
              "extract(month from o.CREATED)) group by extract(month from o.CREATED)"},
      // The same entry where the report does not read the calendar, which only the orders
      // join to the products: the extreme is taken over the days each product was ordered on.
      {.name = "QuantityOnTheLastOrderDayOfEachProduct",
       .mdq = "select products.name, sum(orders.quantity){l:~,>calendar.dates.day} as last_day_qty",
       .sql = "select p.NAME, sum(o.QTY)" QEL_MDQ_ORDERS_PRODUCTS "where cast(o.CREATED as date) = "
              "(select max(cast(o2.CREATED as date)) from ORDERS o2 join PRODUCTS p2 on p2.ID = o2.PRODUCT_ID "
              "where p2.NAME = p.NAME) group by p.NAME"},
      // The first order day of each city, among the orders the where lets through.
      {.name = "QuantityOnTheFirstOrderDayOfEachCityButOneProduct",
       .mdq = "select customers.city.city, sum(orders.quantity){l:~,<calendar.dates.day} as first_day_qty "
              "where products.name <> 'Pen 1'",
       .sql = "select c.CITY, sum(o.QTY)" QEL_MDQ_ORDERS_BOTH "join (select c2.CITY, min(cast(o2.CREATED as date)) "
              "as D from ORDERS o2 join CUSTOMERS c2 on c2.ID = o2.CUSTOMER_ID join PRODUCTS p2 on p2.ID = "
              "o2.PRODUCT_ID where p2.NAME <> 'Pen 1' group by c2.CITY) f on f.CITY is not distinct from c.CITY and "
              "f.D = cast(o.CREATED as date) where p.NAME <> 'Pen 1' group by c.CITY"},
      // Beside a measure of all the rows, the grouping measure is computed apart: its filter
      // level narrows only its own rows. The where holds for both and for the extreme.
      {.name = "TotalBesideTheQuantityAtTheLastOrder",
       .mdq = "select products.name, sum(orders.quantity) as total, "
              "sum(orders.quantity){l:~,>orders.created} as last_qty where orders.quantity > 3",
       .sql = "select t.NAME, t.TOTAL, l.LAST_QTY from (select p.NAME, sum(o.QTY) as TOTAL" QEL_MDQ_ORDERS_PRODUCTS
              "where o.QTY > 3 group by p.NAME) t join (select p.NAME, sum(o.QTY) as LAST_QTY" QEL_MDQ_ORDERS_PRODUCTS
              "where o.QTY > 3 and o.CREATED = (select max(o2.CREATED) from ORDERS o2 join PRODUCTS p2 on p2.ID = "
              "o2.PRODUCT_ID where o2.QTY > 3 and p2.NAME = p.NAME) group by p.NAME) l on l.NAME = t.NAME"},
      // A condition on a measure the statement does not show: the measure is computed for
      // the having, a column the view keeps from its clients.
      {.name = "OrdersOfTheBusiestProducts",
       .mdq = "select products.name, count(orders.id) where sum(orders.quantity) > 620",
       .sql = "select p.NAME, count(o.ID)" QEL_MDQ_ORDERS_PRODUCTS "group by p.NAME having sum(o.QTY) > 620"},
      // A condition on a measure keeps or drops rows of the report by the report's own
      // values: the products whose orders add up to more than 620 (about half of them), each
      // with its quantity at its last order. It says nothing of which orders the last one is
      // taken from.
      {.name = "QuantityAtTheLastOrderOfTheBusiestProducts",
       .mdq = "select products.name, sum(orders.quantity){l:~,>orders.created} as last_qty "
              "where sum(orders.quantity) > 620",
       .sql = "select p.NAME, sum(o.QTY)" QEL_MDQ_ORDERS_PRODUCTS
              "where o.CREATED = (select max(o2.CREATED) from ORDERS o2 join PRODUCTS p2 on p2.ID = o2.PRODUCT_ID "
              "where p2.NAME = p.NAME) and p.NAME in (select p3.NAME from ORDERS o3 join PRODUCTS p3 on p3.ID = "
              "o3.PRODUCT_ID group by p3.NAME having sum(o3.QTY) > 620) group by p.NAME"},
      // Under an OR with a condition on a measure, a condition on a dimension of the report
      // keeps or drops rows of the report too: neither says which orders the last one is
      // taken from.
      {.name = "QuantityAtTheLastOrderOfOneOrTheBusiestProducts",
       .mdq = "select products.name, sum(orders.quantity){l:~,>orders.created} as last_qty "
              "where products.name = 'Pen 1' or sum(orders.quantity) > 700",
       .sql = "select p.NAME, sum(o.QTY)" QEL_MDQ_ORDERS_PRODUCTS
              "where o.CREATED = (select max(o2.CREATED) from ORDERS o2 join PRODUCTS p2 on p2.ID = o2.PRODUCT_ID "
              "where p2.NAME = p.NAME) and (p.NAME = 'Pen 1' or p.NAME in (select p3.NAME from ORDERS o3 join "
              "PRODUCTS p3 on p3.ID = o3.PRODUCT_ID group by p3.NAME having sum(o3.QTY) > 700)) group by p.NAME"},
      // The same beside the total the condition reads, under a where on the rows: the where
      // holds for the total, the last order and the sum the condition compares.
      {.name = "TotalAndLastOrderOfTheBusiestProductsInACity",
       .mdq = "select products.name, sum(orders.quantity) as total, "
              "sum(orders.quantity){l:~,>orders.created} as last_qty "
              "where customers.city.city = 'Lisboa' and sum(orders.quantity) > 100",
       .sql = "select t.NAME, t.TOTAL, l.LAST_QTY from (select p.NAME, sum(o.QTY) as TOTAL" QEL_MDQ_ORDERS_BOTH
              "where c.CITY = 'Lisboa' group by p.NAME having sum(o.QTY) > 100) t join (select p.NAME, "
              "sum(o.QTY) as LAST_QTY" QEL_MDQ_ORDERS_BOTH "where c.CITY = 'Lisboa' and o.CREATED = (select "
              "max(o2.CREATED) from ORDERS o2 join CUSTOMERS c2 on c2.ID = o2.CUSTOMER_ID join PRODUCTS p2 on "
              "p2.ID = o2.PRODUCT_ID where c2.CITY = 'Lisboa' and p2.NAME = p.NAME) group by p.NAME) l "
              "on l.NAME = t.NAME"},
      // A condition on the grouping measure itself: the products whose last order was of
      // more than 5 units, with their totals.
      {.name = "ProductsWhoseLastOrderWasLarge",
       .mdq = "select products.name, sum(orders.quantity) as total, "
              "sum(orders.quantity){l:~,>orders.created} as last_qty "
              "where sum(orders.quantity){l:~,>orders.created} > 5",
       .sql = "select t.NAME, t.TOTAL, l.LAST_QTY from (select p.NAME, sum(o.QTY) as TOTAL" QEL_MDQ_ORDERS_PRODUCTS
              "group by p.NAME) t join (select p.NAME, sum(o.QTY) as LAST_QTY" QEL_MDQ_ORDERS_PRODUCTS
              "where o.CREATED = (select max(o2.CREATED) from ORDERS o2 join PRODUCTS p2 on p2.ID = o2.PRODUCT_ID "
              "where p2.NAME = p.NAME) group by p.NAME having sum(o.QTY) > 5) l on l.NAME = t.NAME"},
      // The operands of a nested aggregate are computed at every dimension their objects
      // reach by one relation (here the orders': customer, product and the day, by its
      // level's key), and the outer aggregate runs over those rows of each report row.
      {.name = "NestedPeakOverSharedDimensions",
       .mdq = "select products.name, max(sum(orders.quantity) + count(orders.id)) as peak",
       .sql = "select t.NAME, max(t.V) from (select p.NAME, o.CUSTOMER_ID, o.PRODUCT_ID, cast(o.CREATED as date) "
              "as D, sum(o.QTY) + count(o.ID) as V" QEL_MDQ_ORDERS_PRODUCTS
              "group by p.NAME, o.CUSTOMER_ID, o.PRODUCT_ID, cast(o.CREATED as date)) t group by t.NAME"},
      // A sum over the shared grain adds every cell once, even where a city holds several
      // customers with the same totals.
      {.name = "NestedSumOverSharedDimensions",
       .mdq = "select customers.city.city, sum(sum(orders.quantity) + count(orders.id)) as cells",
       .sql = "select c.CITY, sum(o.QTY) + count(o.ID)" QEL_MDQ_ORDERS_CUSTOMERS "group by c.CITY"},
      // A level entry on the calendar, which the orders reach by their number: each
      // customer's row of a year shows the total of the customer's city in that year.
      {.name = "CityAndYearTotalBesideEachCustomer",
       .mdq = "select customers.customers.name, calendar.year.year, sum(orders.quantity) as qty, "
              "sum(orders.quantity){l:customers.city.city, calendar.year.year} as city_year_qty",
       .sql = "select c.NAME, extract(year from o.CREATED), sum(o.QTY), t.CY" QEL_MDQ_ORDERS_CUSTOMERS
              "join (select c2.CITY, extract(year from o2.CREATED) as Y, sum(o2.QTY) as CY from ORDERS o2 "
              "join CUSTOMERS c2 on c2.ID = o2.CUSTOMER_ID group by c2.CITY, extract(year from o2.CREATED)) t "
              "on t.CITY is not distinct from c.CITY and t.Y = extract(year from o.CREATED) "
              "group by c.NAME, extract(year from o.CREATED), t.CY"},
      // No relation leads from the products to the customers: the count of customers is
      // taken over all of them and read beside each product, not through the orders.
      {.name = "CustomersBesideEachProduct",
       .mdq = "select products.name, sum(orders.quantity) as qty, count(customers.customers.id) as customers",
       .sql = "select p.NAME, sum(o.QTY), t.N" QEL_MDQ_ORDERS_PRODUCTS
              "cross join (select count(ID) as N from CUSTOMERS) t group by p.NAME, t.N"},
      // The same for an operand: the customers of each city are counted without the
      // product, and every product shows the largest city's count.
      {.name = "LargestCityBesideEachProduct",
       .mdq = "select products.name, max(count(customers.customers.id){l:customers.city.city}) as most",
       .sql = "select p.NAME, t.N from PRODUCTS p cross join "
              "(select max(x.C) as N from (select CITY, count(ID) as C from CUSTOMERS group by CITY) x) t"},
      // The products' stock beside each city (no relation joins the products to the
      // customers): the orders and the stock are read in selects of their own, and every
      // city's row shows the whole stock once, however many customers the city has.
      {.name = "StockBesideEachCity",
       .mdq = "select customers.city.city, sum(orders.quantity) as qty, sum(products.stock) as stock",
       .sql = "select c.CITY, sum(o.QTY), t.S" QEL_MDQ_ORDERS_CUSTOMERS
              "cross join (select sum(STOCK) as S from PRODUCTS) t group by c.CITY, t.S"},
      // The same under a condition on the products: the stock's level keeps the product's
      // name for its where, and its total still counts once on a city's row.
      {.name = "StockOfAFilteredProductBesideEachCity",
       .mdq = "select customers.city.city, sum(orders.quantity) as qty, sum(products.stock) as stock "
              "where products.name = 'Pen 1'",
       .sql = "select c.CITY, sum(o.QTY), t.S" QEL_MDQ_ORDERS_BOTH
              "cross join (select sum(STOCK) as S from PRODUCTS where NAME = 'Pen 1') t "
              "where p.NAME = 'Pen 1' group by c.CITY, t.S"},
      // A condition on the cities holds for the stock's rows read beside them too.
      {.name = "StockBesideTheCityOfTheWhere",
       .mdq = "select customers.city.city, sum(orders.quantity) as qty, sum(products.stock) as stock "
              "where customers.city.city = 'Porto'",
       .sql = "select c.CITY, sum(o.QTY), t.S" QEL_MDQ_ORDERS_CUSTOMERS
              "cross join (select sum(STOCK) as S from PRODUCTS) t where c.CITY = 'Porto' group by c.CITY, t.S"},
      // The customers counted by name beside the calendar, which reads the orders' own table
      // and which no relation joins to the customers: a year's row of a name shows the
      // customers of that name once, not once per order of the year.
      {.name = "CustomersOfEachNameBesideEachYear",
       .mdq = "select calendar.year.year, customers.customers.name, sum(orders.quantity) as qty, "
              "count(customers.customers.id) as n",
       .sql = "select extract(year from o.CREATED), c.NAME, sum(o.QTY), t.N" QEL_MDQ_ORDERS_CUSTOMERS
              "join (select NAME, count(ID) as N from CUSTOMERS group by NAME) t on t.NAME = c.NAME "
              "group by extract(year from o.CREATED), c.NAME, t.N"},
      // An expression over two measures computed in levels: one column, the sum of the
      // customers counted in the city and the units its customers ordered.
      {.name = "SumOfTwoLevelMeasuresByCity",
       .mdq = "select customers.city.city, count(customers.customers.id) + sum(orders.quantity) as x",
       .sql = "select a.CITY, a.N + b.Q from (select CITY, count(ID) as N from CUSTOMERS group by CITY) a "
              "join (select c.CITY, sum(o.QTY) as Q" QEL_MDQ_ORDERS_CUSTOMERS "group by c.CITY) b "
              "on b.CITY is not distinct from a.CITY"},
      // Both measures of one object, with a constant; an operand the report asks for
      // itself stays a column of its own.
      {.name = "ExpressionOverMeasuresOfTheOrders",
       .mdq = "select customers.city.city, sum(orders.quantity) as qty, sum(orders.quantity) * 2 - count(orders.id) as x",
       .sql = "select c.CITY, sum(o.QTY), sum(o.QTY) * 2 - count(o.ID)" QEL_MDQ_ORDERS_CUSTOMERS "group by c.CITY"},
      // A filter on the products holds for the level read beside the customers too: only
      // the customers with orders of the filtered products are rows of the report.
      {.name = "CityTotalBesideCustomersOfFilteredProducts",
       .mdq = "select customers.customers.name, sum(orders.quantity) as qty, "
              "sum(orders.quantity){l:customers.city.city} as city_qty where products.name = 'Pen 1'",
       .sql = "select c.NAME, sum(o.QTY), t.CITY_QTY" QEL_MDQ_ORDERS_BOTH
              "join (select c2.CITY, sum(o2.QTY) as CITY_QTY from ORDERS o2 join CUSTOMERS c2 on c2.ID = "
              "o2.CUSTOMER_ID join PRODUCTS p2 on p2.ID = o2.PRODUCT_ID where p2.NAME = 'Pen 1' group by c2.CITY) t "
              "on t.CITY is not distinct from c.CITY where p.NAME = 'Pen 1' group by c.NAME, t.CITY_QTY"},
      // The same with the report's own measure read from the orders themselves and a filter
      // most customers pass.
      {.name = "CityTotalBesideCustomersOfMostProducts",
       .mdq = "select customers.customers.name, amount, "
              "sum(orders.quantity){l:customers.city.city} as city_qty where products.name not in ('Pen 1', 'Pen 2', "
              "'Pen 3', 'Pen 4', 'Ruler 1', 'Ruler 2', 'Ruler 3', 'Ruler 4', 'Folder 1', 'Folder 2', 'Folder 3', "
              "'Folder 4', 'Marker 1', 'Marker 2', 'Marker 3', 'Marker 4', 'Stapler 1', 'Stapler 2', 'Stapler 3', "
              "'Stapler 4')",
       .sql = "select c.NAME, count(o.ID), t.CITY_QTY" QEL_MDQ_ORDERS_BOTH
              "join (select c2.CITY, sum(o2.QTY) as CITY_QTY from ORDERS o2 join CUSTOMERS c2 on c2.ID = "
              "o2.CUSTOMER_ID join PRODUCTS p2 on p2.ID = o2.PRODUCT_ID where p2.NAME like 'Notebook%' "
              "group by c2.CITY) t on t.CITY is not distinct from c.CITY where p.NAME like 'Notebook%' "
              "group by c.NAME, t.CITY_QTY"},
      // A measure at the city level beside a measure of another object, the customers
      // counted by name: every customer shows the total of the orders of the customer's
      // city (the customers without a city making one city of their own).
      {.name = "CityTotalBesideTheCustomersCount",
       .mdq = "select customers.customers.name, count(customers.customers.id) as n, "
              "sum(orders.quantity){l:customers.city.city} as city_qty",
       .sql = "select c.NAME, count(c.ID), t.CITY_QTY from CUSTOMERS c "
              "left join (select c2.CITY, sum(o2.QTY) as CITY_QTY from ORDERS o2 join CUSTOMERS c2 on c2.ID = "
              "o2.CUSTOMER_ID group by c2.CITY) t on t.CITY is not distinct from c.CITY group by c.NAME, t.CITY_QTY"},
      // The same beside the customer's own orders too: three measures of two objects, one
      // of them at the city level.
      {.name = "CityTotalBesideTheCustomersCountAndOrders",
       .mdq = "select customers.customers.name, count(customers.customers.id) as n, sum(orders.quantity) as qty, "
              "sum(orders.quantity){l:customers.city.city} as city_qty",
       .sql = "select c.NAME, count(c.ID), (select sum(o.QTY) from ORDERS o where o.CUSTOMER_ID = c.ID), t.CITY_QTY "
              "from CUSTOMERS c "
              "left join (select c2.CITY, sum(o2.QTY) as CITY_QTY from ORDERS o2 join CUSTOMERS c2 on c2.ID = "
              "o2.CUSTOMER_ID group by c2.CITY) t on t.CITY is not distinct from c.CITY "
              "group by c.ID, c.NAME, t.CITY_QTY"},
      // The largest of the customers' totals in each city, beside the customers counted in
      // it: the totals are computed at the customers, a level of their own.
      {.name = "LargestCustomerTotalBesideTheCustomersCount",
       .mdq = "select customers.city.city, max(sum(orders.quantity){l:customers.customers.id}) as best, "
              "count(customers.customers.id) as n",
       .sql = "select c.CITY, max(t.Q), count(c.ID) from CUSTOMERS c left join (select CUSTOMER_ID, sum(QTY) as Q "
              "from ORDERS group by CUSTOMER_ID) t on t.CUSTOMER_ID = c.ID group by c.CITY"},
      // The months' sums added up to each year: the aggregate over the finer level says how
      // its values make one per row of the report (a bare measure at the months is refused).
      {.name = "MonthlySumsAddedUpToTheYear",
       .mdq = "select calendar.year.year, sum(sum(orders.quantity){l:calendar.month.month}) as qty",
       .sql = "select t.Y, sum(t.Q) from (select extract(year from CREATED) as Y, extract(month from CREATED) as M, "
              "sum(QTY) as Q from ORDERS group by extract(year from CREATED), extract(month from CREATED)) t "
              "group by t.Y"},
      // A year's total beside its months answers the year's value on every month's row,
      // whatever filter names the months: the filter narrows the orders the total adds up,
      // never multiplies it by the orders of a month.
      {.name = "YearTotalBesideItsMonthsUnderAMonthFilter",
       .mdq = "select calendar.year.year, calendar.month.month, sum(orders.quantity) as q, "
              "sum(orders.quantity){l:calendar.year.year} as yq where calendar.month.month <= 6",
       .sql = "select extract(year from o.CREATED), extract(month from o.CREATED), sum(o.QTY), t.YQ from ORDERS o "
              "join (select extract(year from CREATED) as Y, sum(QTY) as YQ from ORDERS "
              "where extract(month from CREATED) <= 6 group by extract(year from CREATED)) t "
              "on t.Y = extract(year from o.CREATED) where extract(month from o.CREATED) <= 6 "
              "group by extract(year from o.CREATED), extract(month from o.CREATED), t.YQ"},
      {.name = "YearTotalBesideItsMonthsUnderAFilterEveryMonthPasses",
       .mdq = "select calendar.year.year, calendar.month.month, sum(orders.quantity) as q, "
              "sum(orders.quantity){l:calendar.year.year} as yq where calendar.month.month <= 12",
       .sql = "select extract(year from o.CREATED), extract(month from o.CREATED), sum(o.QTY), t.YQ from ORDERS o "
              "join (select extract(year from CREATED) as Y, sum(QTY) as YQ from ORDERS "
              "group by extract(year from CREATED)) t on t.Y = extract(year from o.CREATED) "
              "group by extract(year from o.CREATED), extract(month from o.CREATED), t.YQ"},
      {.name = "YearTotalBesideItsMonthsUnderAProductFilter",
       .mdq = "select calendar.year.year, calendar.month.month, sum(orders.quantity) as q, "
              "sum(orders.quantity){l:calendar.year.year} as yq where products.name in ('Pen 1', 'Ruler 2')",
       .sql = "select extract(year from o.CREATED), extract(month from o.CREATED), sum(o.QTY), t.YQ"
              QEL_MDQ_ORDERS_PRODUCTS
              "join (select extract(year from o2.CREATED) as Y, sum(o2.QTY) as YQ from ORDERS o2 "
              "join PRODUCTS p2 on p2.ID = o2.PRODUCT_ID where p2.NAME in ('Pen 1', 'Ruler 2') "
              "group by extract(year from o2.CREATED)) t on t.Y = extract(year from o.CREATED) "
              "where p.NAME in ('Pen 1', 'Ruler 2') "
              "group by extract(year from o.CREATED), extract(month from o.CREATED), t.YQ"},
      {.name = "YearTotalBesideTheCitiesUnderAMonthFilter",
       .mdq = "select calendar.year.year, customers.city.city, sum(orders.quantity) as q, "
              "sum(orders.quantity){l:calendar.year.year} as yq where calendar.month.month > 6",
       .sql = "select extract(year from o.CREATED), c.CITY, sum(o.QTY), t.YQ" QEL_MDQ_ORDERS_CUSTOMERS
              "join (select extract(year from CREATED) as Y, sum(QTY) as YQ from ORDERS "
              "where extract(month from CREATED) > 6 group by extract(year from CREATED)) t "
              "on t.Y = extract(year from o.CREATED) where extract(month from o.CREATED) > 6 "
              "group by extract(year from o.CREATED), c.CITY, t.YQ"},
      // The same on another dimension: a city's total beside its customers, under a filter
      // on the customers.
      {.name = "CityTotalBesideItsCustomersUnderACustomerFilter",
       .mdq = "select customers.customers.name, sum(orders.quantity) as qty, "
              "sum(orders.quantity){l:customers.city.city} as city_qty where customers.customers.id > 40",
       .sql = "select c.NAME, sum(o.QTY), t.CITY_QTY" QEL_MDQ_ORDERS_CUSTOMERS
              "join (select c2.CITY, sum(o2.QTY) as CITY_QTY from ORDERS o2 join CUSTOMERS c2 on c2.ID = "
              "o2.CUSTOMER_ID where c2.ID > 40 group by c2.CITY) t on t.CITY is not distinct from c.CITY "
              "where c.ID > 40 group by c.NAME, t.CITY_QTY"},
      // A report of measures at levels only holds its filter on its rows as on the levels':
      // the filtered product alone, beside each year's total of its orders.
      {.name = "YearTotalOfAFilteredProductAlone",
       .mdq = "select products.name, calendar.year.year, sum(orders.quantity){l:calendar.year.year} as yq "
              "where products.id = 1",
       .sql = "select p.NAME, t.Y, t.YQ from PRODUCTS p cross join (select extract(year from CREATED) as Y, "
              "sum(QTY) as YQ from ORDERS where PRODUCT_ID = 1 group by extract(year from CREATED)) t "
              "where p.ID = 1"},
      {.name = "YearTotalOfAFilteredProductBesideItsQuantity",
       .mdq = "select products.name, calendar.year.year, sum(orders.quantity) as q, "
              "sum(orders.quantity){l:calendar.year.year} as yq where products.id = 1",
       .sql = "select p.NAME, extract(year from o.CREATED), sum(o.QTY), t.YQ" QEL_MDQ_ORDERS_PRODUCTS
              "join (select extract(year from CREATED) as Y, sum(QTY) as YQ from ORDERS where PRODUCT_ID = 1 "
              "group by extract(year from CREATED)) t on t.Y = extract(year from o.CREATED) "
              "where p.ID = 1 group by p.NAME, extract(year from o.CREATED), t.YQ"},
      {.name = "CityTotalsOfFilteredProductsAlone",
       .mdq = "select customers.city.city, products.name, sum(orders.quantity){l:customers.city.city} as cq "
              "where products.name in ('Pen 1', 'Pen 2')",
       .sql = "select t.CITY, p.NAME, t.CQ from PRODUCTS p cross join (select c.CITY, sum(o.QTY) as CQ"
              QEL_MDQ_ORDERS_BOTH "where p.NAME in ('Pen 1', 'Pen 2') "
              "group by c.CITY) t where p.NAME in ('Pen 1', 'Pen 2')"},
      {.name = "UnionOfOrderedAndStockedUnits",
       .mdq = "select products.name, union(sum(orders.quantity), sum(products.stock)) as units",
       .sql = "select u.NAME, sum(u.UNITS) from (select p.NAME, o.QTY as UNITS" QEL_MDQ_ORDERS_PRODUCTS
              "union all select p.NAME, p.STOCK from PRODUCTS p) u group by u.NAME"},
      {.name = "RankOfProductsByQuantity",
       .mdq = "select products.name, sum(orders.quantity) as qty, rank(sum(orders.quantity)) as place",
       .sql = "select p.NAME, sum(o.QTY) as QTY, dense_rank() over (order by sum(o.QTY) desc) as PLACE"
              QEL_MDQ_ORDERS_PRODUCTS "group by p.NAME"},
      {.name = "RunningSumAlongTheMonths",
       .mdq = "select calendar.month.month, sum(orders.quantity) as qty, rsum(sum(orders.quantity)) as running "
              "where calendar.year.year = 2026",
       .sql = "select extract(month from o.CREATED), sum(o.QTY), "
              "sum(sum(o.QTY)) over (order by extract(month from o.CREATED)) from ORDERS o "
              "where extract(year from o.CREATED) = 2026 group by extract(month from o.CREATED) order by 1",
       .ordered = true},
      // The caller fills the members' values by their SQL names; the new key is the next
      // number of the key's counter, the first past the seeded rows' keys.
      {.name = "SerializeOneCustomer",
       .mdq = "serialize customers.customers.id, customers.customers.name, customers.city.city",
       .sql = "insert into CUSTOMERS (ID, NAME, CITY) values (:ID, :CUSTOMERS_CUSTOMERS_NAME, :CUSTOMERS_CITY_CITY)",
       .params = {{"ID", TParamKind::kInteger, "9001"},
                  {"CUSTOMERS_CUSTOMERS_NAME", TParamKind::kText, "Zoe O'Neil"},
                  {"CUSTOMERS_CITY_CITY", TParamKind::kText, "Porto"}},
       .check_sql = "select ID, NAME, CITY from CUSTOMERS where ID >= 9000"},
      // Constants read no table: one row on every back end.
      {.name = "ConstantsWithoutATable",
       .mdq = "select literal('7') as seven",
       .sql = "select 7 from RDB$DATABASE",
       .pg_sql = "select 7"},
      {.name = "DeleteTheOrdersOfACustomer",
       .mdq = "delete orders where orders.customer = prompt('customer')",
       .sql = "delete from ORDERS where CUSTOMER_ID = :CUSTOMER",
       .params = {{"CUSTOMER", TParamKind::kInteger, "7"}},
       .check_sql = "select count(o.ID), sum(o.QTY), sum(case when o.CUSTOMER_ID = 7 then 1 else 0 end) "
                    "from ORDERS o"},
      // The condition names another object: the orders go by their customers' city.
      {.name = "DeleteTheOrdersOfTheCustomersOfACity",
       .mdq = "delete orders where customers.city.city = 'Faro'",
       .sql = "delete from ORDERS where CUSTOMER_ID in (select ID from CUSTOMERS where CITY = 'Faro')",
       .check_sql = "select c.CITY, count(o.ID), sum(o.QTY)" QEL_MDQ_ORDERS_CUSTOMERS "group by c.CITY"},
      // A text with a quote, comment markers and macro text is a value like any other: it
      // matches no city and changes nothing in the statement around it.
      {.name = "DeleteByACityOrAQuotedText",
       .mdq = "delete orders where customers.city.city = 'Porto' or "
              "customers.city.city = \"O'Neil -- /* #set(a,1) #nofilter() */\"",
       .sql = "delete from ORDERS where CUSTOMER_ID in (select ID from CUSTOMERS where CITY = 'Porto' or "
              "CITY = 'O''Neil -- /* #set(a,1) #nofilter() */')",
       .check_sql = "select c.CITY, count(o.ID), sum(o.QTY)" QEL_MDQ_ORDERS_CUSTOMERS "group by c.CITY"},
      // A measure at a level: the orders of the customers whose orders add up to more than
      // 190 (about half of them).
      {.name = "DeleteTheOrdersOfTheCustomersWithTheMostQuantity",
       .mdq = "delete orders where sum(orders.quantity){l:customers.customers.id} > 190",
       .sql = "delete from ORDERS where CUSTOMER_ID in "
              "(select CUSTOMER_ID from ORDERS group by CUSTOMER_ID having sum(QTY) > 190)",
       .check_sql = "select o.CUSTOMER_ID, count(o.ID), sum(o.QTY) from ORDERS o group by o.CUSTOMER_ID"},
      // Two measures at one level, each its own condition: both must hold.
      {.name = "DeleteTheOrdersOfTheCustomersWithMuchInFewOrders",
       .mdq = "delete orders where sum(orders.quantity){l:customers.customers.id} > 190 and "
              "count(orders.id){l:customers.customers.id} < 38",
       .sql = "delete from ORDERS where CUSTOMER_ID in "
              "(select CUSTOMER_ID from ORDERS group by CUSTOMER_ID having sum(QTY) > 190 and count(ID) < 38)",
       .check_sql = "select o.CUSTOMER_ID, count(o.ID), sum(o.QTY) from ORDERS o group by o.CUSTOMER_ID"},
      // A measure at a city, bounded by a prompt: the orders of the customers of the cities
      // whose orders add up to at least 2500. A missing city is no city of the list.
      {.name = "DeleteTheOrdersOfTheCitiesWithTheMostQuantity",
       .mdq = "delete orders where sum(orders.quantity){l:customers.city.city} >= prompt('least')",
       .sql = "delete from ORDERS where CUSTOMER_ID in (select ID from CUSTOMERS where CITY in "
              "(select c.CITY" QEL_MDQ_ORDERS_CUSTOMERS "group by c.CITY having sum(o.QTY) >= :LEAST))",
       .params = {{"LEAST", TParamKind::kInteger, "2500"}},
       .check_sql = "select c.CITY, count(o.ID), sum(o.QTY)" QEL_MDQ_ORDERS_CUSTOMERS "group by c.CITY"},
      // A measure at two attributes: the orders of each customer and product whose orders
      // of that product add up to more than 12.
      {.name = "DeleteTheOrdersOfTheBiggestCustomerProductPairs",
       .mdq = "delete orders where sum(orders.quantity){l:customers.customers.id,products.id} > 12",
       .sql = "delete from ORDERS where exists (select 1 from (select CUSTOMER_ID, PRODUCT_ID from ORDERS "
              "group by CUSTOMER_ID, PRODUCT_ID having sum(QTY) > 12) m "
              "where m.CUSTOMER_ID = ORDERS.CUSTOMER_ID and m.PRODUCT_ID = ORDERS.PRODUCT_ID)",
       .check_sql = "select o.CUSTOMER_ID, o.PRODUCT_ID, count(o.ID), sum(o.QTY) from ORDERS o "
                    "group by o.CUSTOMER_ID, o.PRODUCT_ID"},
      // Measures at two attributes compared with each other: the orders whose customer
      // ordered more than a third of what was ordered of their product.
      {.name = "DeleteByACustomerMeasureAgainstAProductOne",
       .mdq = "delete orders where sum(orders.quantity){l:customers.customers.id} > "
              "sum(orders.quantity){l:products.id} / 3",
       .sql = "delete from ORDERS where exists (select 1 from "
              "(select CUSTOMER_ID, sum(QTY) as Q from ORDERS group by CUSTOMER_ID) c, "
              "(select PRODUCT_ID, sum(QTY) as Q from ORDERS group by PRODUCT_ID) p "
              "where c.CUSTOMER_ID = ORDERS.CUSTOMER_ID and p.PRODUCT_ID = ORDERS.PRODUCT_ID and c.Q > p.Q / 3)",
       .check_sql = "select o.CUSTOMER_ID, o.PRODUCT_ID, count(o.ID), sum(o.QTY) from ORDERS o "
                    "group by o.CUSTOMER_ID, o.PRODUCT_ID"},
      // The same with arithmetic on the first measure: the orders whose customer's quantity,
      // tripled, passes what was ordered of their product.
      {.name = "DeleteByATripledCustomerMeasureAgainstAProductOne",
       .mdq = "delete orders where sum(orders.quantity){l:customers.customers.id} * 3 > "
              "sum(orders.quantity){l:products.id}",
       .sql = "delete from ORDERS where exists (select 1 from "
              "(select CUSTOMER_ID, sum(QTY) as Q from ORDERS group by CUSTOMER_ID) c, "
              "(select PRODUCT_ID, sum(QTY) as Q from ORDERS group by PRODUCT_ID) p "
              "where c.CUSTOMER_ID = ORDERS.CUSTOMER_ID and p.PRODUCT_ID = ORDERS.PRODUCT_ID and c.Q * 3 > p.Q)",
       .check_sql = "select o.CUSTOMER_ID, o.PRODUCT_ID, count(o.ID), sum(o.QTY) from ORDERS o "
                    "group by o.CUSTOMER_ID, o.PRODUCT_ID"},
      // Measures at two attributes of one object: the orders of the customers who ordered
      // more than a thirteenth of their city's orders. A missing city is no city.
      {.name = "DeleteByACustomerMeasureAgainstOneOfItsCity",
       .mdq = "delete orders where sum(orders.quantity){l:customers.customers.id} > "
              "sum(orders.quantity){l:customers.city.city} / 13",
       .sql = "delete from ORDERS where CUSTOMER_ID in (select k.ID from CUSTOMERS k "
              "where (select sum(q.QTY) from ORDERS q where q.CUSTOMER_ID = k.ID) > "
              "(select sum(o.QTY) from CUSTOMERS c join ORDERS o on o.CUSTOMER_ID = c.ID where c.CITY = k.CITY) / 13)",
       .check_sql = "select c.CITY, o.CUSTOMER_ID, count(o.ID), sum(o.QTY)" QEL_MDQ_ORDERS_CUSTOMERS
                    "group by c.CITY, o.CUSTOMER_ID"},
      // A level named by itself is computed at its key; beside it, an attribute of another
      // object.
      {.name = "DeleteByACountAtACustomerLevelAndAProduct",
       .mdq = "delete orders where count(orders.id){l:customers.customers, products.id} >= 3",
       .sql = "delete from ORDERS where exists (select 1 from (select CUSTOMER_ID, PRODUCT_ID from ORDERS "
              "group by CUSTOMER_ID, PRODUCT_ID having count(ID) >= 3) m "
              "where m.CUSTOMER_ID = ORDERS.CUSTOMER_ID and m.PRODUCT_ID = ORDERS.PRODUCT_ID)",
       .check_sql = "select o.CUSTOMER_ID, o.PRODUCT_ID, count(o.ID), sum(o.QTY) from ORDERS o "
                    "group by o.CUSTOMER_ID, o.PRODUCT_ID"},
      // A measure at a city and a product, or a plain condition: the missing city is no
      // city the pairs are matched by.
      {.name = "DeleteByACityAndProductMeasureOrAQuantity",
       .mdq = "delete orders where sum(orders.quantity){l:customers.city.city,products.id} > 120 or "
              "orders.quantity = 9",
       .sql = "delete from ORDERS where exists (select 1 from (select c.CITY, o.PRODUCT_ID" QEL_MDQ_ORDERS_CUSTOMERS
              "group by c.CITY, o.PRODUCT_ID having sum(o.QTY) > 120) m join CUSTOMERS mc on mc.CITY = m.CITY "
              "where mc.ID = ORDERS.CUSTOMER_ID and m.PRODUCT_ID = ORDERS.PRODUCT_ID) or QTY = 9",
       .check_sql = "select c.CITY, o.PRODUCT_ID, count(o.ID), sum(o.QTY)" QEL_MDQ_ORDERS_CUSTOMERS
                    "group by c.CITY, o.PRODUCT_ID"},
      // Measures at two attributes, each its own condition: both must hold.
      {.name = "DeleteByAMeasureOfTheCustomerAndOneOfTheProduct",
       .mdq = "delete orders where sum(orders.quantity){l:customers.customers.id} > 190 and "
              "count(orders.id){l:products.id} > 125",
       .sql = "delete from ORDERS where CUSTOMER_ID in "
              "(select CUSTOMER_ID from ORDERS group by CUSTOMER_ID having sum(QTY) > 190) and PRODUCT_ID in "
              "(select PRODUCT_ID from ORDERS group by PRODUCT_ID having count(ID) > 125)",
       .check_sql = "select o.CUSTOMER_ID, o.PRODUCT_ID, count(o.ID), sum(o.QTY) from ORDERS o "
                    "group by o.CUSTOMER_ID, o.PRODUCT_ID"},
      // A look-up of another object: the orders of the customers who share a name with a
      // customer of Lisboa.
      {.name = "DeleteTheOrdersOfTheNamesOfLisboa",
       .mdq = "delete orders where customers.customers.name in collection(customers.city.city = 'Lisboa')",
       .sql = "delete from ORDERS where CUSTOMER_ID in (select ID from CUSTOMERS where NAME in "
              "(select NAME from CUSTOMERS where CITY = 'Lisboa'))",
       .check_sql = "select c.CITY, count(o.ID), sum(o.QTY)" QEL_MDQ_ORDERS_CUSTOMERS "group by c.CITY"},
  };
  return cases;
}

#undef QEL_MDQ_ORDERS_CUSTOMERS
#undef QEL_MDQ_ORDERS_PRODUCTS
#undef QEL_MDQ_ORDERS_BOTH

}  // namespace qel::mdq_diff
