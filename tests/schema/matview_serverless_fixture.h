// A materialized-view generation run for a dialect whose server does not run here: it
// answers the run's server questions from the test's own values (the probe columns a real
// server would report, whether the target is readable or filled) and keeps every
// statement the generator runs at once, failing the ones the test names.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schema/dictionary_fixture.h"
#include "schema/materialized/matview_generator.h"

namespace qel::test {

// The source table of the dialects' materialized views.
inline constexpr const char* kServerlessOrders = R"(
table ORDERS
  field ID type=3 flags=required
  field PRODUCT_ID type=3 flags=required
  field QTY type=3 flags=required
  field CREATED type=11 flags=required
  field NOTE type=1 size=40
  index ORDERS fields=ID flags=primary,unique
end
)";

// A dialect's column type of a field-type code (and size).
struct ColumnTypeCase {
  const char* label;
  int32_t code;
  int32_t size;
  const char* type;
};

inline std::string ColumnTypeCaseName(const ::testing::TestParamInfo<ColumnTypeCase>& info) {
  return info.param.label;
}

// The dictionary of a text, as a patcher run holds it.
inline std::unique_ptr<TdicDatabaseDef> DictionaryDefOf(const std::string& text) {
  auto persister = DictionaryOf(text);
  return std::make_unique<TdicDatabaseDef>(
      persister->objects->SaveToStringWithDefs(), persister->storedprocs->SaveToStringWithDefs(),
      persister->views->SaveToStringWithDefs(), persister->checks->SaveToStringWithDefs());
}

inline TFieldDesc ProbedColumn(const char* name, uint8_t data_type, bool not_null = true,
                         int32_t size = 0, bool blob = false) {
  TFieldDesc column;
  column.Name = name;
  column.DataType = data_type;
  column.NotNull = not_null ? 1 : 0;
  column.Size = size;
  column.IsBlob = blob ? 1 : 0;
  return column;
}

class TServerlessRun : public TMatViewGenerator {
 public:
  explicit TServerlessRun(std::string dialect)
      : TMatViewGenerator(nullptr), dialect_(std::move(dialect)) {}
  std::string Dialect() const override { return dialect_; }
  bool IsDefinitionApplied(const std::string&) override { return applied; }
  std::vector<TFieldDesc> Probe(const std::string& sql) override {
    probes.push_back(sql);
    return answers.at(probes.size() - 1);
  }
  bool TableHasRows(const std::string&) override { return has_rows; }
  bool TableReadable(const std::string&) override { return readable; }
  bool ExecuteNow(const std::string& sql, bool ignore_errors) override {
    statements.push_back(sql);
    const bool fails = failing.count(sql) > 0 && failures_left > 0;
    if (!fails) return true;
    --failures_left;
    if (!ignore_errors) throw Exception("refused: " + sql);
    return false;
  }
  TFilterOptionBits FilterOptions() override { return options; }
  std::string DatabaseName() override { return "shop's"; }

  bool applied = false;
  bool has_rows = false;
  bool readable = true;
  TFilterOptionBits options = 0;
  std::vector<std::vector<TFieldDesc>> answers;
  std::vector<std::string> probes;
  std::vector<std::string> statements;
  // Statements that fail, until failures_left failures were given.
  std::set<std::string> failing;
  int failures_left = 0;

 private:
  std::string dialect_;
};

}  // namespace qel::test
