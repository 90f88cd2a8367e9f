// PostgreSQL's materialized views: the generator runs its DDL at once (each statement in
// a transaction of its own): the target table named like the view, dropped and made
// again, a row trigger pair per source table and a reload function. The insert and
// update trigger adds a changed row's contribution with INSERT ... ON CONFLICT DO UPDATE
// (one statement, so concurrent writers of one group neither lose an update nor collide
// on a new group's row); the delete and update trigger, fired before the change,
// subtracts the old contribution and lets the delete go on.
#pragma once

#include "schema/materialized/matview_generator.h"

namespace qel {

class TPostgresTriggerGenerator : public TCustomTriggerGenerator {
 public:
  void Generate(TCustomMatViewGenerator& run) override;
  std::string DriverName() const override { return "POSTGRESQL"; }
};

// The PostgreSQL column type of a probe column's field-type code; raises for codes without.
std::string PostgresColumnType(int32_t data_type, int32_t size);

}  // namespace qel
