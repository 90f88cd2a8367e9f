// Oracle's materialized views: like PostgreSQL the generator runs its DDL at once: the
// target table named like the view (kept, with its rows, when the definition was applied
// and the table can be read), row triggers per source table whose cursor reads the
// changed row through ":new." or ":old." in place of the table's alias, and a reload
// procedure. A trigger is tried again up to 20 times, since Oracle refuses one while
// another session still uses the table.
#pragma once

#include "schema/materialized/matview_generator.h"

namespace qel {

class TOracleTriggerGenerator : public TCustomTriggerGenerator {
 public:
  void Generate(TCustomMatViewGenerator& run) override;
  std::string DriverName() const override { return "ORACLE"; }
};

// The Oracle column type of a probe column's field-type code; raises for codes without.
std::string OracleColumnType(int32_t data_type, int32_t size);

}  // namespace qel
