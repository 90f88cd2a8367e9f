// SQL Server's materialized views: like Firebird, everything goes into the dictionary and
// the patcher makes it. The triggers are statement triggers over "inserted" and "deleted":
// one MERGE (in transaction mode one INSERT of numbered changes) applies every changed
// row, one trigger per source table for inserts and updates and one for deletes. In
// transaction mode a view aggregates the numbered changes and a compaction procedure,
// serialised per target by an application lock, folds them into the total rows.
#pragma once

#include "schema/materialized/matview_generator.h"

namespace qel {

class TSqlServerTriggerGenerator : public TCustomTriggerGenerator {
 public:
  void Generate(TCustomMatViewGenerator& run) override;
  std::string DriverName() const override { return "MSSQL"; }
};

// The SQL Server column type of a probe column's field-type code; raises for codes without.
std::string SqlServerColumnType(int32_t data_type, int32_t size);

}  // namespace qel
