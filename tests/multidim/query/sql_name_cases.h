// Member texts whose SQL names must work as plain identifiers on a real database: the
// texts of ordinary members, punctuation, accented letters, collisions, long texts and
// the reserved words of the dialects. The names are made in one session, so collisions
// get their suffixes as in a query run.
#pragma once

#include <string>
#include <vector>

#include "multidim/query/session.h"
#include "multidim/query/sql_name.h"

namespace qel::sql_name_test {

inline std::vector<std::string> NamesOfAwkwardTexts() {
  const std::vector<std::string> texts = {
      "cliente.nome",
      "valor total",
      "1a",
      "_x",
      "a.b",
      "a-b",
      "a/b",
      "sum(vendas.valor)",
      "literal('x')",
      "%vendas",
      "a.b||c.d",
      "a!b&c;d?e@f[g]h^i`j",
      "endere\xe7o",
      "a\tb",
      "(x)",
      "abcdefghijabcdefghijabcdefgh.j",
      "abcdefghijabcdefghijabcdefgh-j",
      "sum(vendas.valor_liquido) / count(vendas.numero_do_pedido)",
      "sum(vendas.valor_bruto) / count(vendas.numero_do_pedido)",
      "order",
      "select",
      "user",
      "date",
      "value",
      "top",
      "limit",
      "rows",
      "key",
      "year",
      "position",
      "count",
      "sum",
      "table",
      "current_user",
      "offset",
      "window",
      "percent",
      "identity"};
  TMDSession session(nullptr, false);
  std::vector<std::string> names;
  for (const std::string& text : texts) names.push_back(TranslateToSqlName(session, text));
  return names;
}

// "create table <table> (n1 integer, n2 integer, ...)".
inline std::string CreateTableWithColumns(const std::string& table,
                                          const std::vector<std::string>& names) {
  std::string sql = "create table " + table + " (";
  for (size_t i = 0; i < names.size(); ++i) sql += (i > 0 ? ", " : "") + names[i] + " integer";
  return sql + ")";
}

// "select 1 as n1, 2 as n2, ..." (or without "as"), then the tail.
inline std::string SelectWithAliases(const std::vector<std::string>& names, bool with_as,
                                     const std::string& tail) {
  std::string sql = "select ";
  for (size_t i = 0; i < names.size(); ++i) {
    sql += (i > 0 ? ", " : "") + std::to_string(i + 1) + (with_as ? " as " : " ") + names[i];
  }
  return sql + tail;
}

}  // namespace qel::sql_name_test
