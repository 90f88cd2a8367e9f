// Seeded random questions over the sample shop's universe, each beside the answer of an
// oracle written apart from the query processor: plain SQL from a naive translation of the
// question, every measure at a level its own grouped subquery over the filtered orders,
// joined to the report's rows on the level's attribute. A question names the families it
// belongs to (a level measure beside an OR filter, a finer level than its measure's, a
// function of a member, ...), so that a run can set apart the families still refused and
// count mismatches per family. Shared by the differential tests and their benchmark.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace qel::mdq_diff {

// A dimension member of the report: its MDQ text, its SQL over the oracle's joins
// (o: ORDERS, c: CUSTOMERS, p: PRODUCTS), extra grouping keys (a level's key the answer
// keeps apart: two customers of one name are two rows), its dimension and depth.
struct TRandomDimension {
  const char* mdq;
  const char* sql;
  const char* key_sql;  // nullptr: the member itself
  char dimension;       // 'c'ustomers, 'p'roducts, 'k' calendar, 'o'rders
  int depth;
};

inline const std::vector<TRandomDimension>& RandomDimensions() {
  static const std::vector<TRandomDimension> dimensions = {
      {"customers.city.city", "c.CITY", nullptr, 'c', 0},
      {"customers.customers.name", "c.NAME", "c.ID", 'c', 1},
      {"customers.customers.id", "c.ID", nullptr, 'c', 1},
      {"products.name", "p.NAME", nullptr, 'p', 1},
      {"products.id", "p.ID", nullptr, 'p', 1},
      {"calendar.year.year", "extract(year from o.CREATED)", nullptr, 'k', 0},
      {"calendar.month.month", "extract(month from o.CREATED)", nullptr, 'k', 1},
      {"calendar.dates.day", "cast(o.CREATED as date)", nullptr, 'k', 2},
  };
  return dimensions;
}

// A level a measure may be computed at, and which report members determine it (each report
// row then meets one value of the level's attribute).
struct TRandomLevel {
  const char* mdq;
  const char* sql;
  std::vector<const char*> determined_by;  // report members (MDQ) that fix the level's value
};

inline const std::vector<TRandomLevel>& RandomLevels() {
  static const std::vector<TRandomLevel> levels = {
      {"customers.city.city", "c.CITY", {"customers.city.city", "customers.customers.name", "customers.customers.id"}},
      {"customers.customers.id", "c.ID", {"customers.customers.id", "customers.customers.name"}},
      {"products.id", "p.ID", {"products.id", "products.name"}},
      {"calendar.year.year", "extract(year from o.CREATED)", {"calendar.year.year", "calendar.dates.day"}},
      {"calendar.month.month", "extract(month from o.CREATED)", {"calendar.month.month", "calendar.dates.day"}},
      {"calendar.dates.day", "cast(o.CREATED as date)", {"calendar.dates.day"}},
  };
  return levels;
}

struct TRandomAggregate {
  const char* mdq;
  const char* sql;
};

inline const std::vector<TRandomAggregate>& RandomAggregates() {
  static const std::vector<TRandomAggregate> aggregates = {
      {"sum(orders.quantity)", "sum(o.QTY)"}, {"count(orders.id)", "count(o.ID)"},
      {"quantity", "sum(o.QTY)"},             {"amount", "count(o.ID)"},
      {"min(orders.quantity)", "min(o.QTY)"}, {"max(orders.quantity)", "max(o.QTY)"},
  };
  return aggregates;
}

// One member of the answer: its MDQ text with its alias, and the oracle's column.
struct TRandomMember {
  std::string mdq;
  std::string alias;
  std::string sql;
};

struct TRandomQuestion {
  uint32_t seed = 0;
  std::string mdq;
  std::string oracle_sql;
  std::vector<std::string> aliases;  // the answer's columns, in the oracle's order
  std::set<std::string> families;    // what the question is made of, by name
};

// Draws questions from one seed; the same seed draws the same questions on every library.
class TRandomQuestions {
 public:
  explicit TRandomQuestions(uint32_t seed) : engine_(seed) {}

  TRandomQuestion Next() {
    TRandomQuestion question;
    question.seed = static_cast<uint32_t>(engine_());
    std::mt19937 engine(question.seed);
    Draw(engine, question);
    return question;
  }

  // The question drawn from one question's seed, to reproduce a mismatch alone.
  static TRandomQuestion FromSeed(uint32_t seed) {
    TRandomQuestion question;
    question.seed = seed;
    std::mt19937 engine(seed);
    Draw(engine, question);
    return question;
  }

 private:
  static int Pick(std::mt19937& engine, size_t n) { return static_cast<int>(engine() % n); }

  // A condition on one attribute, or its negation, as MDQ and as the oracle's SQL.
  static std::pair<std::string, std::string> Atom(std::mt19937& engine, bool negated, std::set<std::string>& families) {
    static const char* const kCities[] = {"Lisboa", "Porto", "Braga", "Coimbra", "Faro"};
    const std::string city = kCities[Pick(engine, 5)];
    const std::string other = kCities[(Pick(engine, 4) + 1 + CityIndex(city)) % 5];
    const int n = 1 + Pick(engine, 24);
    const std::string q = std::to_string(1 + Pick(engine, 9));
    const std::string month = std::to_string(1 + Pick(engine, 12));
    const std::string eq = negated ? " <> " : " = ";
    const std::string in = negated ? " not in " : " in ";
    // "not between" is not of the language: outside the range.
    auto between = [negated](const std::string& side, const std::string& low, const std::string& high) {
      return negated ? "(" + side + " < " + low + " or " + side + " > " + high + ")"
                     : side + " between " + low + " and " + high;
    };
    auto ranged = [&](const std::string& mdq_side, const std::string& sql_side, const std::string& low,
                      const std::string& high) {
      families.insert("Between");
      return std::pair<std::string, std::string>{between(mdq_side, low, high), between(sql_side, low, high)};
    };
    auto both = [](const std::string& mdq_side, const std::string& sql_side, const std::string& rest) {
      return std::pair<std::string, std::string>{mdq_side + rest, sql_side + rest};
    };
    switch (Pick(engine, 12)) {
      case 0: return both("customers.city.city", "c.CITY", eq + "'" + city + "'");
      case 1: return both("customers.city.city", "c.CITY", in + "('" + city + "', '" + other + "')");
      case 2:
        families.insert("IsNull");
        return both("customers.city.city", "c.CITY", negated ? " is not null" : " is null");
      case 3: return both("products.id", "p.ID", eq + std::to_string(n));
      case 4: return ranged("products.id", "p.ID", std::to_string(n), std::to_string(n + 6));
      case 5: return both("orders.quantity", "o.QTY", (negated ? " <= " : " > ") + q);
      case 6: return ranged("orders.quantity", "o.QTY", "2", q);
      case 7: return both("calendar.year.year", "extract(year from o.CREATED)", eq + "2025");
      case 8: return ranged("calendar.month.month", "extract(month from o.CREATED)", month, "12");
      case 9: return both("customers.customers.id", "c.ID", (negated ? " >= " : " < ") + std::to_string(5 * n));
      case 10:
        families.insert("TextFunctionInFilter");
        return both("upper(customers.city.city)", "upper(c.CITY)", eq + "'" + AsciiUpper(city) + "'");
      default:
        return both("products.name", "p.NAME", in + "('Pen " + q + "', 'Ruler 1')");
    }
  }

  static int CityIndex(const std::string& city) {
    static const char* const kCities[] = {"Lisboa", "Porto", "Braga", "Coimbra", "Faro"};
    for (int i = 0; i < 5; ++i)
      if (city == kCities[i]) return i;
    return 0;
  }

  static std::string AsciiUpper(std::string text) {
    for (char& ch : text)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return text;
  }

  // A filter of conditions joined by AND or OR, a condition maybe negated (<>, not in, is not
  // null, not between: the language has no NOT of a bracket); every
  // compound part is bracketed (the language binds AND and OR in the order written).
  static std::pair<std::string, std::string> Filter(std::mt19937& engine, int depth,
                                                    std::set<std::string>& families) {
    if (depth == 0 || Pick(engine, 3) == 0) {
      const bool negated = Pick(engine, 4) == 0;
      if (negated) families.insert("Not");
      return Atom(engine, negated, families);
    }
    const auto left = Filter(engine, depth - 1, families);
    const auto right = Filter(engine, depth - 1, families);
    switch (Pick(engine, 3)) {
      case 0:
        families.insert("Or");
        return {"(" + left.first + " or " + right.first + ")", "(" + left.second + " or " + right.second + ")"};
      default:
        return {"(" + left.first + " and " + right.first + ")", "(" + left.second + " and " + right.second + ")"};
    }
  }

  static bool Determines(const std::vector<TRandomMember>& dims, const TRandomLevel& level) {
    for (const TRandomMember& dim : dims)
      for (const char* member : level.determined_by)
        if (dim.mdq == member) return true;
    return false;
  }

  static bool LevelNamedInReport(const std::vector<TRandomMember>& dims, const TRandomLevel& level) {
    for (const TRandomMember& dim : dims)
      if (dim.mdq == level.mdq) return true;
    return false;
  }

  static void Draw(std::mt19937& engine, TRandomQuestion& question) {
    const auto& all_dims = RandomDimensions();
    std::vector<TRandomMember> dims;
    std::vector<std::string> group_by;
    // One to three dimensions, no member twice.
    const int dim_count = 1 + Pick(engine, 3);
    std::set<int> taken;
    for (int i = 0; i < dim_count; ++i) {
      const int d = Pick(engine, all_dims.size());
      if (!taken.insert(d).second) continue;
      const TRandomDimension& dim = all_dims[d];
      dims.push_back({dim.mdq, "d" + std::to_string(dims.size()), dim.sql});
      group_by.push_back(dim.sql);
      if (dim.key_sql) group_by.push_back(dim.key_sql);
    }
    std::vector<TRandomMember> measures;
    std::string joins;
    const int measure_count = Pick(engine, 3);
    for (int i = 0; i < measure_count; ++i) {
      const TRandomAggregate& aggregate = RandomAggregates()[Pick(engine, RandomAggregates().size())];
      measures.push_back({aggregate.mdq, "m" + std::to_string(measures.size()), aggregate.sql});
    }
    // Filter first: the level subqueries read it too.
    std::string where_mdq, where_sql;
    if (Pick(engine, 3) != 0) {
      const auto filter = Filter(engine, 2, question.families);
      where_mdq = filter.first;
      where_sql = filter.second;
      question.families.insert("Filter");
    }
    // Measures at levels: at the top, or at a level the report's members determine.
    const int level_count = measures.empty() ? 1 + Pick(engine, 2) : Pick(engine, 3);
    for (int i = 0; i < level_count; ++i) {
      const TRandomAggregate& aggregate = RandomAggregates()[Pick(engine, 2)];
      const std::string alias = "l" + std::to_string(i);
      const std::string table = "t" + std::to_string(i);
      const std::string inner_where = where_sql.empty() ? "" : " where " + where_sql;
      std::vector<const TRandomLevel*> fitting;
      for (const TRandomLevel& level : RandomLevels())
        if (Determines(dims, level)) fitting.push_back(&level);
      if (fitting.empty() || Pick(engine, 4) == 0) {
        question.families.insert("TopLevel");
        measures.push_back({std::string(aggregate.mdq) + "{l:_top}", alias, table + ".V"});
        joins += " cross join (select " + std::string(aggregate.sql) + " as V" + kOracleJoins + inner_where + ") " +
                 table;
      } else {
        const TRandomLevel& level = *fitting[Pick(engine, fitting.size())];
        question.families.insert("Level");
        if (!LevelNamedInReport(dims, level)) question.families.insert("LevelNotInReport");
        measures.push_back({std::string(aggregate.mdq) + "{l:" + level.mdq + "}", alias, table + ".V"});
        joins += " join (select " + std::string(level.sql) + " as K, " + aggregate.sql + " as V" + kOracleJoins +
                 inner_where + " group by " + level.sql + ") " + table + " on " + table +
                 ".K is not distinct from " + level.sql;
      }
      group_by.push_back(table + ".V");
    }
    if (level_count > 1) question.families.insert("SeveralLevels");
    if (measure_count == 0 && level_count > 0) question.families.insert("OnlyLevelMeasures");
    if (question.families.count("TopLevel") && level_count > 1) question.families.insert("TopBesideAnotherLevel");
    std::set<std::string> written;
    for (const TRandomMember& measure : measures)
      if (!written.insert(measure.mdq).second) question.families.insert("SameMemberTwice");
    if (!where_sql.empty() && level_count > 0) question.families.insert("FilterBesideLevel");
    if (question.families.count("Or") && level_count > 0) question.families.insert("OrBesideLevel");
    if (question.families.count("Not") && level_count > 0) question.families.insert("NotBesideLevel");
    // The question and its oracle.
    std::string select_mdq, select_sql;
    for (const auto* list : {&dims, &measures})
      for (const TRandomMember& member : *list) {
        select_mdq += (select_mdq.empty() ? "" : ", ") + member.mdq + " as " + member.alias;
        select_sql += (select_sql.empty() ? "" : ", ") + member.sql;
        question.aliases.push_back(member.alias);
      }
    question.mdq = "select " + select_mdq + (where_mdq.empty() ? "" : " where " + where_mdq);
    std::string group_sql;
    for (const std::string& key : group_by) group_sql += (group_sql.empty() ? "" : ", ") + key;
    question.oracle_sql = "select " + select_sql + kOracleJoins + joins +
                          (where_sql.empty() ? "" : " where " + where_sql) + " group by " + group_sql;
  }

  static constexpr const char* kOracleJoins =
      " from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID join PRODUCTS p on p.ID = o.PRODUCT_ID";

  std::mt19937 engine_;
};

}  // namespace qel::mdq_diff
