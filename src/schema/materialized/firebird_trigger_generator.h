// Firebird's materialized views: a target table kept by row triggers on every source
// table. Outside transaction mode the triggers add and subtract into the target's rows;
// in transaction mode ([newaggregation] with aggregating fields) every change is a row
// of its own in the target ("I" + view), numbered by a sequence, a view sums them and a
// compaction procedure folds the numbered rows into one row per group. Concurrent
// writers then never update the same row, so no change of theirs can be lost.
#pragma once

#include "schema/materialized/matview_generator.h"

namespace qel {

class TFirebirdTriggerGenerator : public TCustomTriggerGenerator {
 public:
  void Generate(TCustomMatViewGenerator& run) override;
  std::string DriverName() const override { return "FIREBIRD"; }
};

// The Firebird column type of a probe column's field-type code; raises for codes without.
std::string FirebirdColumnType(int32_t data_type, int32_t size);

}  // namespace qel
