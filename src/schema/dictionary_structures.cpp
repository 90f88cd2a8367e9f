// Field lists of the dictionary's recordsets.
#include "schema/dictionary_structures.h"

#include <initializer_list>

#include "foundation/ansi_case.h"
#include "foundation/byte_stream.h"
#include "recordset/blob_stream.h"
#include "recordset/field_layout.h"
#include "recordset/variant_convert.h"

namespace qel {
namespace {

struct TFieldSpec {
  const char* name;
  char letter;    // A text (size 0: unbounded), N integer, B Boolean, I bytes, R nested
  uint16_t size;
};

// Builds the whole tree of definitions for one structure. A field with letter R takes its nested
// list by field name from NestedDictionaryDefs, which calls back into this function; the recursion
// ends there because none of the nested lists has an R field.
std::unique_ptr<TQELSymbolDefs> MakeDefs(std::string_view full_name,
                                         std::initializer_list<TFieldSpec> fields) {
  auto defs = std::make_unique<TQELSymbolDefs>(TQELCustomSymbolDefs::kFieldKind);
  defs->SetOwnDefinitions(true);
  defs->SetFullName(full_name);
  for (const TFieldSpec& field : fields) {
    TQELSymbolDef& def = defs->AddSymbol(field.name);
    def.SetFormat(field.letter);
    // Integers are 4 bytes whatever the table says; for the other letters the listed size is used.
    def.SetSize(field.letter == 'N' ? 4 : field.size);
    if (field.letter == 'R') def.SetRecordDefs(NestedDictionaryDefs(field.name));
  }
  return defs;
}

// The trigger and check rows share one layout.
std::unique_ptr<TQELSymbolDefs> RuleDefs(std::string_view name) {
  return MakeDefs(name, {{"Name", 'A', 0}, {"Position", 'N', 4}, {"BA", 'N', 4},
                         {"DIS", 'N', 4}, {"Body", 'A', 0}});
}

}  // namespace

// The lookup ignores case. An unknown name gives an empty list instead of an exception, so a
// self-describing recordset may carry nested fields that are not listed here.
std::unique_ptr<TQELSymbolDefs> NestedDictionaryDefs(std::string_view field) {
  if (AnsiSameText(field, kDicFields)) {
    return MakeDefs("dbdic.objects.fields",
                    {{"Name", 'A', 0}, {"Datatype", 'N', 4}, {"Size", 'N', 4},
                     {"Precision", 'N', 4}, {"Default", 'A', 0}, {"Constraint", 'A', 0},
                     {"Flags", 'I', 0}});
  }
  if (AnsiSameText(field, kDicIndexes)) {
    return MakeDefs("dbdic.objects.indexes", {{"Name", 'A', 0}, {"Fields", 'A', 0},
                                              {"Filter", 'A', 0}, {"Flags", 'I', 0}});
  }
  if (AnsiSameText(field, kDicTriggers)) return RuleDefs("dbdic.objects.triggers");
  if (AnsiSameText(field, kDicChecksField)) return RuleDefs("dbdic.objects.rules");
  if (AnsiSameText(field, kDicDependencies)) {
    return MakeDefs("dbdic.objects.dependencies", {{"OBJECT_NAME", 'A', 0}});
  }
  auto empty = std::make_unique<TQELSymbolDefs>(TQELCustomSymbolDefs::kFieldKind);
  empty->SetOwnDefinitions(true);
  return empty;
}

// Unlike a nested field, an unknown structure raises an exception, since there would be no field
// list to read the rows with.
std::unique_ptr<TQELSymbolDefs> DictionaryDefs(std::string_view structure) {
  if (AnsiSameText(structure, kDicObjects)) {
    return MakeDefs(kDicObjects, {{"NAME", 'A', 0},
                                  {"CREATE_BLANK", 'B', 0},
                                  {"DISABLE_LOCK_ESCALATION", 'B', 0},
                                  {kDicFields, 'R', 0},
                                  {kDicIndexes, 'R', 0},
                                  {kDicTriggers, 'R', 0},
                                  {kDicChecksField, 'R', 0},
                                  {kDicDependencies, 'R', 0}});
  }
  if (AnsiSameText(structure, kDicViews) || AnsiSameText(structure, kDicChecks)) {
    return MakeDefs(structure, {{"name", 'A', 0}, {"body", 'A', 0}});
  }
  // The only layout besides kDicObjects with a nested list: its checks field is what TdicViewDef
  // reads each view's rules from.
  if (AnsiSameText(structure, kDicStoredProcs)) {
    return MakeDefs(kDicStoredProcs, {{"name", 'A', 0},
                                      {"body", 'A', 0},
                                      {"materialized", 'B', 0},
                                      {kDicChecksField, 'R', 0}});
  }
  if (AnsiSameText(structure, kDicRelations)) {
    return MakeDefs(kDicRelations, {{"name", 'A', 0}, {"body", 'A', 0}});
  }
  throw Exception("Unknown dictionary structure " + std::string(structure));
}

std::unique_ptr<TqelRecordset> NewDictionaryRecordset(std::string_view structure) {
  auto recordset = std::make_unique<TqelRecordset>();
  recordset->SetFieldDefs(DictionaryDefs(structure));
  recordset->SetLoadBlobs(true);
  return recordset;
}

std::unique_ptr<TqelRecordset> NewNestedRecordset(std::string_view field) {
  auto nested = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
  nested->SetFieldDefs(NestedDictionaryDefs(field));
  nested->SetLoadBlobs(true);
  return nested;
}

// The field must be a valid index; callers test for a negative one first. A missing or empty value
// gives a new recordset with the built-in list, and otherwise the value's own definitions take
// precedence over that list.
std::unique_ptr<TqelRecordset> OpenNestedRecordset(TqelRecordset& recordset, int32_t field) {
  const std::string name = recordset.GetFieldInfo(field).name;
  const std::unique_ptr<TqelBlobStream> value =
      CreateBlobStream(recordset, name, TqelBlobStream::kReadMode);
  if (!value || value->Size() == 0) return NewNestedRecordset(name);
  auto nested = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
  nested->SetLoadBlobs(true);
  nested->LoadFromStream(*value, true);
  if (nested->GetFieldCount() == 0) {
    // A value without definitions of its own is read with the field's nested list.
    nested = NewNestedRecordset(name);
    // The first attempt has already read from the stream, so the second must start again at the
    // beginning.
    value->SetPosition(0);
    nested->LoadFromStream(*value, false);
  }
  return nested;
}

// A missing field, a null and an empty text all give an empty result. A caller that must tell them
// apart has to ask GetFieldIndex or IsFieldNull itself.
std::string DicText(TqelRecordset& recordset, std::string_view field) {
  const int32_t index = recordset.GetFieldIndex(field);
  if (index < 0 || recordset.IsFieldNull(index)) return {};
  // Blob fields are fetched as their data directly; the other kinds go through the conversion from
  // Variant to text.
  if (recordset.GetFieldInfo(index).kind == TFieldKind::kBlob) return recordset.GetFieldData(index);
  return VarToText(recordset.GetFieldValue(index));
}

int32_t DicInteger(TqelRecordset& recordset, std::string_view field) {
  const int32_t index = recordset.GetFieldIndex(field);
  if (index < 0 || recordset.IsFieldNull(index)) return 0;
  const Variant value = recordset.GetFieldValue(index);
  // A text that brings its own definitions may hold a number as a string: "12" is parsed to 12,
  // and an empty string counts as 0 without reaching the parser.
  if (value.IsString()) return value.AsString().empty() ? 0 : ParseInteger(value.AsString());
  return VarToInteger(value);
}

bool DicBoolean(TqelRecordset& recordset, std::string_view field) {
  const int32_t index = recordset.GetFieldIndex(field);
  if (index < 0 || recordset.IsFieldNull(index)) return false;
  const Variant value = recordset.GetFieldValue(index);
  // An empty string counts as false here and is kept away from the conversion, in line with
  // DicInteger's 0.
  if (value.IsString() && value.AsString().empty()) return false;
  return VarToBoolean(value);
}

// A field the recordset does not have is passed over silently, so a dictionary whose own
// definitions lack a column can still be written. The value is then dropped, and a misspelled
// field name would go unnoticed in the same way.
void DicSet(TqelRecordset& recordset, std::string_view field, const Variant& value) {
  const int32_t index = recordset.GetFieldIndex(field);
  if (index >= 0) recordset.WriteField(index, value);
}

}  // namespace qel
