// Joining two recordsets on key fields, as IqelWriteData::MergeJoinKeys offers it, and
// the fields that an interface adds to a recordset by type code.
//
// The output has every field of the left recordset followed by every field of the right
// one; a name that the output already holds gets "_" and a number (ID, NAME, ID_1, VALUE).
// Each left row is looked up in the right one by its key values; only the first matching
// right row is used, and without a match the right fields are null (or, with
// matched_only, the left row is left out).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "recordset/server_objects.h"

namespace qel {

class TqelRecordset;
class TqelRecordsetAdapter;
class TQELCustomSymbolDefs;

// Raises Exception "Left and Right join fields must have the same length" and "Error in
// MergeJoin. Field <name> not found"; any failure frees the output.
std::unique_ptr<TqelRecordset> MergeJoinRecordsets(TqelRecordsetAdapter& left,
                                                   IqelWriteData& right,
                                                   const std::vector<std::string>& left_keys,
                                                   const std::vector<std::string>& right_keys,
                                                   bool matched_only);

// Appends a definition for a field of that type code (field_type_code.h) and size. Raises
// Exception "Unsupported field type <code>" for a code without a field.
void AddFieldDefinition(TQELCustomSymbolDefs& defs, std::string_view name,
                        std::string_view calc_expression, int32_t type_code, int32_t size);

// The texts of an open array of texts (pointer to the first, index of the last).
std::vector<std::string> TextArray(const char* const* texts, int32_t high);

}  // namespace qel
