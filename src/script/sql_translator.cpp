// The translator's entry point: statements with nothing to do pass as written; any other
// goes through the rewriter (sql_rewriter.h), or comes from the kept translations.
#include "script/sql_translator.h"

#include "foundation/bounded_cache.h"
#include "foundation/hash_map.h"
#include "script/filters.h"
#include "script/sql_rewriter.h"

namespace qel {
namespace {

struct TKeptTranslation {
  bool as_written = false;  // the rewriter passed the statement on unchanged
  std::string sql;
  std::vector<std::string> tables;  // in the order on_table_access heard them
};

TBoundedCache<TKeptTranslation>& KeptTranslations() {
  static TBoundedCache<TKeptTranslation> cache(8192, size_t{32} << 20);
  return cache;
}

void AppendPart(std::string& key, std::string_view part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

// Everything that decides the rewriter's output besides the table columns, which the
// generation stands for. Empty when the translation is not to be kept.
std::string KeyOf(const TFilterParams& params, const TTranslationLimits* limits,
                  uint64_t generation) {
  if (limits) return {};
  if (params.filters && params.filters->Count() > 0) return {};
  const bool substituting = params.substitutions && params.substitutions->Count() > 0;
  if (substituting && !params.substitutions_text) return {};
  std::string key;
  key.reserve(params.sql.size() + params.table_fields.database.size() + 64);
  key += std::to_string(generation);
  key += '|';
  key += std::to_string(params.options.to_ullong());
  key += params.on_table_access ? "|a" : "|-";
  key += params.table_fields.load ? "l|" : "-|";
  AppendPart(key, params.table_fields.database);
  AppendPart(key, params.group);
  key += std::to_string(params.names.size());
  key += '|';
  for (const std::string& name : params.names) AppendPart(key, name);
  AppendPart(key, substituting ? std::string_view(*params.substitutions_text) : std::string_view());
  key += params.sql;
  return key;
}

}  // namespace

void TranslateSql(TFilterParams& params, std::string& sql, TTranslationLimits* limits) {
  const bool no_filters = !params.filters || params.filters->Count() == 0;
  if (no_filters && params.options.none()) {
    sql = params.sql;
    params.repeatable = true;
    return;
  }
  // Read before the translation: a clear of the column cache while it runs makes the
  // result's key one that is never asked for again.
  const uint64_t generation = TableFieldsGeneration();
  const std::string key = KeyOf(params, limits, generation);
  if (!key.empty()) {
    if (const auto kept = KeptTranslations().Find(key)) {
      sql = kept->as_written ? params.sql : kept->sql;
      params.repeatable = true;
      if (params.on_table_access) {
        for (const std::string& table : kept->tables) params.on_table_access(table);
      }
      return;
    }
  }
  const size_t created_before = params.created_objects ? params.created_objects->size() : 0;
  const size_t dropped_before = params.dropped_objects ? params.dropped_objects->size() : 0;
  const auto keep = [&](const sqlc::TSqlRewriter& rewriter, TKeptTranslation translation) {
    if (key.empty() || !rewriter.EveryTableKnown()) return;
    if (params.created_objects && params.created_objects->size() != created_before) return;
    if (params.dropped_objects && params.dropped_objects->size() != dropped_before) return;
    size_t bytes = translation.sql.size() + sizeof(TKeptTranslation);
    for (const std::string& table : translation.tables) bytes += table.size() + sizeof(std::string);
    KeptTranslations().Store(key, std::make_shared<const TKeptTranslation>(std::move(translation)),
                             bytes);
    params.repeatable = true;
  };
  sqlc::TSqlRewriter rewriter(params, params.sql, limits);
  if (!rewriter.Run()) {
    sql = params.sql;
    keep(rewriter, TKeptTranslation{true, {}, {}});
    return;
  }
  sql = rewriter.Result();
  if (params.on_table_access) {
    for (const std::string& table : rewriter.TableNames()) params.on_table_access(table);
  }
  keep(rewriter, TKeptTranslation{false, sql,
                                  std::vector<std::string>(rewriter.TableNames().begin(),
                                                           rewriter.TableNames().end())});
}

void ClearKeptTranslations() { KeptTranslations().Clear(); }

size_t KeptTranslationCount() { return KeptTranslations().Count(); }

bool SqlFilterOptionFlag(const std::string& /*group*/) {
  return false;
}

}  // namespace qel
