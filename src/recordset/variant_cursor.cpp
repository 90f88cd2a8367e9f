/*
 * Builds the reads by name, as text and of nested cursors on FieldValue, FieldName and
 * GetFieldIndex. A negative index means an unknown name: GetFieldValueByName raises for it, while
 * GetNestedData and GetFieldAsString go on with an empty Variant.
 */
#include "recordset/variant_cursor.h"

#include "foundation/com.h"
#include "foundation/component_interfaces.h"
#include "foundation/exception.h"
#include "recordset/boundary_string.h"
#include "recordset/recordset.h"
#include "recordset/var_data.h"
#include "recordset/variant_convert.h"

namespace qel {

// The result is set to null first, so the caller holds no stale pointer if a later step throws.
void TqelVariantCursor::GetNestedData(const char* name, IqelData** result) {
  *result = nullptr;
  const int32_t index = GetFieldIndex(name);
  const Variant value = index < 0 ? Variant() : FieldValue(index);
  ComPtr<IqelData> data;
  if (value.IsInterface()) data = QueryAs<IqelData>(value.AsInterface(), IID_IqelData);
  // Unknown names, plain values and interfaces that do not offer IqelData all end in this error.
  if (!data) throw Exception("Field " + std::string(TextArg(name)) + " is not a recordset");
  *result = data.Detach();
}

void TqelVariantCursor::GetFieldValue(int32_t index, TqelVarData* result) {
  FromVariant(FieldValue(index)).CopyTo(result);
}

void TqelVariantCursor::GetFieldValueByName(const char* name, TqelVarData* result) {
  const int32_t index = GetFieldIndex(name);
  if (index < 0) throw Exception("Field " + std::string(TextArg(name)) + " not found in dataset");
  GetFieldValue(index, result);
}

void TqelVariantCursor::GetFieldAsString(const char* name, IqelString** result) {
  const int32_t index = GetFieldIndex(name);
  const Variant value = index < 0 ? Variant() : FieldValue(index);
  std::string text;
  if (value.IsInterface()) {
    // A long text or blob read from a database comes as either kind of stream.
    TqelRecordset::ReadStreamInterface(value.AsInterface(), text);
  } else if (!VarIsEmptyOrNull(value)) {
    text = VarToText(value);
  }
  // Reached for every kind of field, so an unknown name, empty or null still stores an empty text.
  PutQelString(text, result);
}

void TqelVariantCursor::GetFieldName(int32_t index, IqelString** result) {
  PutQelString(FieldName(index), result);
}

}  // namespace qel
