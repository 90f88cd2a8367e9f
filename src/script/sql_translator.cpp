// The translator's entry point: statements with nothing to do pass as written; any other
// goes through the rewriter (sql_rewriter.h).
#include "script/sql_translator.h"

#include "script/filters.h"
#include "script/sql_rewriter.h"

namespace qel {

void TranslateSql(TFilterParams& params, std::string& sql, TTranslationLimits* limits) {
  const bool no_filters = !params.filters || params.filters->Count() == 0;
  if (no_filters && params.options.none()) {
    sql = params.sql;
    return;
  }
  sqlc::TSqlRewriter rewriter(params, params.sql, limits);
  if (!rewriter.Run()) {
    sql = params.sql;
    return;
  }
  sql = rewriter.Result();
  if (params.on_table_access) {
    for (const std::string& table : rewriter.TableNames()) params.on_table_access(table);
  }
}

bool SqlFilterOptionFlag(const std::string& /*group*/) {
  return false;
}

}  // namespace qel
