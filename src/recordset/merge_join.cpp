/*
 * Joins two cursors into a new recordset. The output fields are the left ones followed by the
 * right ones, and rows are built by position in that same order. The left cursor is walked from
 * first to last, and for each of its rows Locate looks up the key values in the right one. A left
 * row yields at most one output row, even if several right rows share its key. Both cursors are
 * moved by the call.
 */
#include "recordset/merge_join.h"

#include <algorithm>

#include "foundation/ansi_case.h"
#include "recordset/field_type_code.h"
#include "recordset/recordset.h"
#include "recordset/recordset_adapter.h"

namespace qel {
namespace {

// The name itself when the output has no field of that name yet, else the name, "_" and
// the number of such fields (the next free number when that one is taken as well).
std::string OutputName(const TQELCustomSymbolDefs& defs, const std::string& name) {
  // Only fields with exactly this name are counted, ignoring case. For a third "ID" beside "ID"
  // and "ID_1" the count is 1, "ID_1" is found taken, and the loop moves on to "ID_2".
  int32_t count = 0;
  for (int32_t i = 0; i < defs.GetCount(); ++i) {
    if (AnsiSameText(defs.GetItem(i).Name(), name)) ++count;
  }
  if (count == 0) return name;
  std::string candidate = name + "_" + std::to_string(count);
  while (defs.IndexOf(candidate) >= 0) candidate = name + "_" + std::to_string(++count);
  return candidate;
}

uint16_t DefinitionSize(int32_t size) {
  // Definitions keep the size in 16 bits. Clamping turns 70000 into 65535 and -1 into 0, where a
  // bare cast would wrap.
  return static_cast<uint16_t>(std::clamp<int32_t>(size, 0, UINT16_MAX));
}

void SetShape(TQELSymbolDef& def, const TFieldShape& shape) {
  def.SetFormat(shape.letter);
  def.SetSize(DefinitionSize(shape.size));
  def.SetDecimals(static_cast<uint8_t>(shape.decimals));
}

// An output field of a join: the type follows the code, and a code without a field gives a
// definition without type letter.
void AddOutputField(TQELSymbolDefs& defs, const std::string& name, int32_t type_code,
                    int32_t size) {
  TQELSymbolDef& def = defs.AddSymbol(OutputName(defs, name));
  TFieldShape shape;
  // The definition is already added at this point, so an unknown code still takes up a field and
  // the values of later fields keep their positions.
  if (FieldShapeOfTypeCode(type_code, size, shape)) SetShape(def, shape);
}

std::string FieldNameOf(IqelData& data, int32_t index) {
  ComPtr<IqelString> name;
  data.GetFieldName(index, name.Receive());
  return ToStdString(name.Get());
}

int32_t KeyIndex(IqelData& data, const std::string& name) {
  const int32_t index = data.GetFieldIndex(name.c_str());
  if (index < 0) throw Exception("Error in MergeJoin. Field " + name + " not found");
  return index;
}

Variant ValueOf(IqelData& data, int32_t index) {
  VarData value;
  data.GetFieldValue(index, value.Out());
  return RecordsetValueOf(value.Raw());
}

}  // namespace

// Here high is the index of the last text, not the count: 2 means three texts, -1 none. A null
// array gives an empty result.
std::vector<std::string> TextArray(const char* const* texts, int32_t high) {
  std::vector<std::string> result;
  for (int32_t i = 0; texts && i <= high; ++i) result.emplace_back(TextArg(texts[i]));
  return result;
}

void AddFieldDefinition(TQELCustomSymbolDefs& defs, std::string_view name,
                        std::string_view calc_expression, int32_t type_code, int32_t size) {
  TFieldShape shape;
  // Checked before AddSymbol, so a refused code leaves the definitions unchanged. A join is more
  // lenient and keeps such a field without a type.
  if (!FieldShapeOfTypeCode(type_code, size, shape)) {
    throw Exception("Unsupported field type " + std::to_string(type_code));
  }
  TQELSymbolDef& def = defs.AddSymbol(name);
  SetShape(def, shape);
  if (!calc_expression.empty()) {
    def.SetCalcExpression(std::string(calc_expression));
    def.SetFlags(def.Flags() | kSymbolCalculated);
  }
}

// Keys pair up by position: left_keys[k] is compared with right_keys[k]. With matched_only, left
// rows without a partner are dropped; otherwise they stay, with empty right fields.
std::unique_ptr<TqelRecordset> MergeJoinRecordsets(TqelRecordsetAdapter& left,
                                                   IqelWriteData& right,
                                                   const std::vector<std::string>& left_keys,
                                                   const std::vector<std::string>& right_keys,
                                                   bool matched_only) {
  if (left_keys.size() != right_keys.size()) {
    throw Exception("Left and Right join fields must have the same length");
  }
  const int32_t left_count = left.GetFieldCount();
  const int32_t right_count = right.GetFieldCount();
  auto defs = std::make_unique<TQELSymbolDefs>();
  for (int32_t i = 0; i < left_count; ++i) {
    AddOutputField(*defs, FieldNameOf(left, i), left.GetFieldType(i), left.GetFieldSize(i));
  }
  for (int32_t i = 0; i < right_count; ++i) {
    AddOutputField(*defs, FieldNameOf(right, i), right.GetFieldType(i), right.GetFieldSize(i));
  }
  auto output = std::make_unique<TqelRecordset>();
  output->SetFieldDefs(std::move(defs));

  std::vector<int32_t> left_index;
  std::vector<const char*> right_names;
  for (std::size_t k = 0; k < left_keys.size(); ++k) {
    left_index.push_back(KeyIndex(left, left_keys[k]));
    // Called for its check alone: a missing right key raises here, before any row is read.
    KeyIndex(right, right_keys[k]);
    // These pointers borrow from right_keys, which must stay unchanged until the loop below is
    // done.
    right_names.push_back(right_keys[k].c_str());
  }
  // Locate takes the highest index of its arrays, so two keys give 1.
  const auto key_high = static_cast<int32_t>(right_names.size()) - 1;

  for (left.First(); left.GetEof() == kLongFalse; left.Next()) {
    std::vector<VarData> keys;
    std::vector<TqelVarData> raw_keys;
    for (const int32_t index : left_index) keys.push_back(left.FieldValue(index));
    // Filled in a second pass, once keys has stopped growing, and keys stays alive through Locate
    // because the raw values may refer to what it holds.
    for (const VarData& key : keys) raw_keys.push_back(key.Raw());
    const bool found =
        right.Locate(right_names.data(), key_high, raw_keys.data(), key_high, -1);
    if (!found && matched_only) continue;
    std::vector<Variant> row;
    row.reserve(static_cast<std::size_t>(left_count + right_count));
    for (int32_t i = 0; i < left_count; ++i) row.push_back(ValueOf(left, i));
    // Unmatched rows are padded with empty values, so a row has left_count + right_count values
    // either way: 3 left and 2 right fields make 5.
    for (int32_t i = 0; i < right_count; ++i) row.push_back(found ? ValueOf(right, i) : Variant());
    output->AppendValues(row);
  }
  // Appending is finished, so the caller receives the recordset placed at its first row.
  output->First();
  return output;
}

}  // namespace qel
