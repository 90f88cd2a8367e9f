// Tables with fixed columns for the translator's tests, and a helper that translates one
// statement with given options and row filters.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "script/filters.h"
#include "script/sql_translator.h"
#include "script/translator_options.h"

namespace qel {

inline const std::map<std::string, std::vector<TTableFieldInfo>>& FixtureTables() {
  static const std::map<std::string, std::vector<TTableFieldInfo>> tables = {
      {"PEDIDOS",
       {{"ID", 3, 4},
        {"CLIENTE", 3, 4},
        {"EMPRESA", 3, 4},
        {"VALOR", 6, 8},
        {"DATA", 11, 8},
        {"OBS", 1, 100}}},
      {"CLIENTES", {{"ID", 3, 4}, {"NOME", 1, 60}, {"EMPRESA", 3, 4}, {"CIDADE", 1, 40}}},
      {"ITENS",
       {{"ID", 3, 4}, {"PEDIDO", 3, 4}, {"PRODUTO", 3, 4}, {"QTD", 6, 8}, {"EMPRESA", 3, 4}}},
      {"PRODUTOS", {{"ID", 3, 4}, {"DESCRICAO", 1, 80}}},
  };
  return tables;
}

// A database whose tables are FixtureTables(), under a name of its own so that the
// process-wide field cache keeps its tables apart; counts the loads.
struct FixtureDatabase {
  explicit FixtureDatabase(std::string name) {
    source.database = std::move(name);
    source.load = [this](const std::string& table, std::vector<TTableFieldInfo>& fields) {
      ++loads;
      std::string upper;
      for (char c : table) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const auto found = FixtureTables().find(upper);
      if (found == FixtureTables().end()) return false;
      fields = found->second;
      return true;
    };
  }
  TTableFieldsSource source;
  std::atomic<int> loads{0};
};

inline FixtureDatabase& SharedFixtureDatabase() {
  static FixtureDatabase database("fixture");
  return database;
}

// The options under which the translator resolves references against FixtureTables().
inline const TTranslatorOptions kResolve = MakeTranslatorOptions({2, 3});

inline std::string Translate(const std::string& sql, TTranslatorOptions options,
                             TFilters* filters = nullptr, std::vector<std::string> names = {}) {
  TFilterParams params;
  params.sql = sql;
  params.options = options;
  params.filters = filters;
  params.names = std::move(names);
  params.table_fields = SharedFixtureDatabase().source;
  std::string out;
  TranslateSql(params, out);
  return out;
}

}  // namespace qel
