// The table steps of a patcher run: one dictionary table brought to its definition
// (columns by CREATE or ALTER TABLE, or a rebuild through a copy when the run allows it,
// then its indexes, defaults, blank row and sequence triggers), and the dialects' column
// type declarations.
#pragma once

#include <string>

#include "db/table_metadata.h"
#include "schema/object_steps.h"

namespace qel {

class TPatcherTableSteps : public TPatcherObjectSteps {
 public:
  void EvolveTable(TDatabasePatcher& patcher, const std::string& table) override;
  std::string FieldTypeText(TDatabasePatcher& patcher, int32_t data_type, int32_t size,
                            bool flag, int32_t precision) override;
};

// The table as the dictionary wants it (the dictionary's current table).
ComPtr<TqelTableMetadata> BuildDictionaryTable(TdicTablesDef& tables, const std::string& name);

}  // namespace qel
