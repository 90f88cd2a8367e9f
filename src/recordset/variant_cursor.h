// A read cursor whose rows are read field by field as Variants. The reads by name, the
// nested reads and the reads as text follow from three operations (FieldValue, FieldName
// and GetFieldIndex), so a cursor over statements or scripts writes only those and its
// movement.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/variant.h"
#include "recordset/server_objects.h"

namespace qel {

class TqelVariantCursor : public IqelData {
 public:
  // The value of a field of the current row; unassigned outside the fields.
  virtual Variant FieldValue(int32_t index) = 0;
  // The name of a field; empty outside the fields.
  virtual std::string FieldName(int32_t index) = 0;

  // A nested field's cursor; raises "Field <name> is not a recordset" for anything else.
  void GetNestedData(const char* name, IqelData** result) override;
  void GetFieldValue(int32_t index, TqelVarData* result) override;
  // Raises "Field <name> not found in dataset" for an unknown name.
  void GetFieldValueByName(const char* name, TqelVarData* result) override;
  // A stream field gives its content, any other interface and an unknown name nothing.
  void GetFieldAsString(const char* name, IqelString** result) override;
  void GetFieldName(int32_t index, IqelString** result) override;

 protected:
  ~TqelVariantCursor() = default;
};

}  // namespace qel
