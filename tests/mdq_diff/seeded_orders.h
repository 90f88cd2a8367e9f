// The shop's rows for the differential tests and their benchmark: customers, products and a
// few thousand orders drawn from one seed, written as insert statements for each back end
// so that Firebird and PostgreSQL hold the very same rows. The seed is printed by the
// callers; QEL_MDQ_DIFF_SEED sets another to reproduce a run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace qel::mdq_diff {

constexpr uint32_t kDefaultSeed = 71071;
constexpr int kCustomers = 80;
constexpr int kProducts = 24;
constexpr int kOrders = 3000;

inline uint32_t SeedFromEnvironment() {
  const char* text = std::getenv("QEL_MDQ_DIFF_SEED");
  if (text == nullptr || *text == '\0') return kDefaultSeed;
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

struct TSeededRows {
  struct TCustomer {
    int id;
    std::string name;
    std::string city;  // empty: null
  };
  struct TProduct {
    int id;
    std::string name;
    int stock;
  };
  struct TOrder {
    int id, customer, product, quantity;
    std::string created;  // "yyyy-mm-dd hh:mm:ss"
  };
  std::vector<TCustomer> customers;
  std::vector<TProduct> products;
  std::vector<TOrder> orders;
};

// Only the engine's raw output is used (never a distribution), so every standard library
// draws the same rows from the same seed.
inline TSeededRows DrawRows(uint32_t seed) {
  static const char* const kCities[] = {"Lisboa", "Porto", "Braga", "Coimbra", "Faro", ""};
  static const char* const kFirst[] = {"Ana", "Bruno", "Carla", "Duarte", "Eva", "Filipe", "Gil", "Helena"};
  static const char* const kLast[] = {"Souza", "Lima", "Dias", "Costa", "Reis", "Neves", "Mota"};
  static const char* const kGoods[] = {"Notebook", "Pen", "Stapler", "Folder", "Marker", "Ruler"};
  std::mt19937 engine(seed);
  auto draw = [&engine](uint32_t n) { return static_cast<int>(engine() % n); };
  TSeededRows rows;
  for (int id = 1; id <= kCustomers; ++id) {
    rows.customers.push_back({id,
                              std::string(kFirst[draw(8)]) + " " + kLast[draw(7)] + " " + std::to_string(id),
                              kCities[draw(6)]});
  }
  for (int id = 1; id <= kProducts; ++id) {
    rows.products.push_back({id, std::string(kGoods[(id - 1) % 6]) + " " + std::to_string((id - 1) / 6 + 1),
                             draw(500)});
  }
  // Orders over two years, the later year busier; whole seconds only.
  for (int id = 1; id <= kOrders; ++id) {
    const int year = 2025 + (draw(3) == 0 ? 0 : 1);
    const int month = 1 + draw(12);
    const int day = 1 + draw(28);
    char created[80];
    std::snprintf(created, sizeof created, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, draw(24),
                  draw(60), draw(60));
    rows.orders.push_back({id, 1 + draw(kCustomers), 1 + draw(kProducts), 1 + draw(9), created});
  }
  return rows;
}

// Insert statements of the rows, `per_statement` rows in each: multi-row values on
// PostgreSQL, a union of one-row selects on Firebird (which has no multi-row values).
inline std::vector<std::string> InsertStatements(const TSeededRows& rows, bool firebird,
                                                 size_t per_statement = 100) {
  std::vector<std::string> statements;
  auto add = [&](const std::string& head, const std::vector<std::string>& tuples) {
    for (size_t first = 0; first < tuples.size(); first += per_statement) {
      std::string sql = head + (firebird ? " " : " values ");
      for (size_t i = first; i < tuples.size() && i < first + per_statement; ++i) {
        if (i > first) sql += firebird ? " union all " : ", ";
        sql += firebird ? "select " + tuples[i] + " from rdb$database" : "(" + tuples[i] + ")";
      }
      statements.push_back(sql);
    }
  };
  // Firebird types a union's text column as the longest literal's char(n) and pads the
  // shorter ones: each text is cast to its column's varchar.
  auto text = [firebird](const std::string& value, int size) {
    const std::string quoted = "'" + value + "'";
    return firebird ? "cast(" + quoted + " as varchar(" + std::to_string(size) + "))" : quoted;
  };
  std::vector<std::string> tuples;
  for (const auto& c : rows.customers) {
    const std::string city = c.city.empty() ? "cast(null as varchar(40))" : text(c.city, 40);
    tuples.push_back(std::to_string(c.id) + ", " + text(c.name, 60) + ", " + city);
  }
  add("insert into CUSTOMERS (ID, NAME, CITY)", tuples);
  tuples.clear();
  for (const auto& p : rows.products)
    tuples.push_back(std::to_string(p.id) + ", " + text(p.name, 60) + ", " + std::to_string(p.stock));
  add("insert into PRODUCTS (ID, NAME, STOCK)", tuples);
  tuples.clear();
  for (const auto& o : rows.orders)
    tuples.push_back(std::to_string(o.id) + ", " + std::to_string(o.customer) + ", " +
                     std::to_string(o.product) + ", " + std::to_string(o.quantity) + ", timestamp '" +
                     o.created + "'");
  add("insert into ORDERS (ID, CUSTOMER_ID, PRODUCT_ID, QTY, CREATED)", tuples);
  return statements;
}

}  // namespace qel::mdq_diff
