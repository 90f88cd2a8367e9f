// Small recordsets for the sorting, searching, filtering and grouping tests: rows given as
// values in field order, and the rows read back as texts ("" for null).
#pragma once

#include <string>
#include <vector>

#include "recordset/recordset.h"
#include "recordset/recordset_fixtures.h"
#include "recordset/variant_convert.h"

namespace qel::testing {

inline std::unique_ptr<TqelRecordset> RowsOf(const std::vector<FieldShape>& fields,
                                             const std::vector<std::vector<Variant>>& rows) {
  auto recordset = MakeRecordset(fields);
  for (const auto& row : rows) recordset->AppendValues(row);
  recordset->First();
  return recordset;
}

// One field of every row, in the current order, as texts.
inline std::vector<std::string> Column(TqelRecordset& recordset, const std::string& field) {
  std::vector<std::string> out;
  const int32_t index = recordset.GetFieldIndex(field);
  for (int32_t row = 0; row < recordset.GetRecordCount(); ++row) {
    recordset.SetRecNo(row);
    out.push_back(recordset.IsFieldNull(index) ? std::string()
                                               : VarToText(recordset.GetFieldValue(index)));
  }
  return out;
}

inline const Variant kNull = Variant::Null();

}  // namespace qel::testing
