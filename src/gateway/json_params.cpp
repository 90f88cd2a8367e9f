/*
 * Fills parameter recordsets from JSON and builds field definitions where no contract supplies
 * them. FillParamsFromJson branches on the JSON kind: an object goes to FillObject, a list calls
 * it again per item, and a plain value becomes a row of an array type. FillObject finds the field
 * of a member and takes its value through StoreFreeForm, StoreNested or PlainValue. The first two
 * fill a recordset of their own by calling FillParamsFromJson, so the recursion follows the
 * nesting of the JSON. A recordset needs its structure or definitions before it is filled, because
 * members are matched against them.
 */
#include "gateway/json_params.h"

#include <algorithm>

#include "contract/interface_registry.h"
#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "foundation/json.h"
#include "foundation/trimmed.h"
#include "gateway/image_container.h"
#include "gateway/service_metadata.h"
#include "http/odata_values.h"
#include "recordset/declared_value.h"
#include "recordset/recordset.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"
#include "recordset/variant_convert.h"

namespace qel {
namespace {

constexpr char kVoidStructure[] = "qelsystem.internaltypes.void";
constexpr char kSystemLibrary[] = "qelsystem";

bool IsStructured(const TJSONbase& element) {
  return element.GetKind() == TJSONKind::kList || element.GetKind() == TJSONKind::kObject;
}

std::string LibraryOf(std::string_view name) { return std::string(name.substr(0, name.find('.'))); }

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = AnsiLowerChar(c);
  return lower;
}

// The interface name a recordset was made for.
std::string StructureOf(const TqelRecordset& recordset) {
  // Rows built on ArrayDefinitions are given no structure name; the full name of their definitions
  // lets IsArrayStructure still recognise them.
  if (!recordset.GetStructureName().empty()) return recordset.GetStructureName();
  const TQELSymbolDefs* definitions = recordset.GetFieldDefs();
  return definitions != nullptr ? definitions->GetFullName() : std::string();
}

// Writes the row being appended, also when no value was given (every field null).
void PostRow(TqelRecordset& recordset) {
  if (!recordset.AppendPending()) return;
  // An untouched row gets an explicit null before Post; without fields there is no field 0 to
  // store it in.
  if (!recordset.RowModified() && recordset.GetFieldCount() > 0)
    recordset.StoreFieldValue(0, Variant::Null());
  recordset.Post();
}

// Definitions of an array record type: the one field "item", typed by the list's kind.
std::unique_ptr<TQELSymbolDefs> ArrayDefinitions(const std::string& record) {
  auto definitions = std::make_unique<TQELSymbolDefs>(TQELCustomSymbolDefs::kParamKind);
  definitions->SetFullName(record);
  definitions->SetLibraryName(kSystemLibrary);
  definitions->SetOwnDefinitions(true);
  TQELSymbolDef& item = definitions->AddSymbol("item");
  // The first match wins and the whole name is searched: "qelsystem.internaltypes.integerarray"
  // gives "N" of size 4, and a name with none of the three words gives text.
  const std::string lower = LowerCase(record);
  if (lower.find("integer") != std::string::npos) {
    item.SetFormat('N');
    item.SetSize(4);
  } else if (lower.find("float") != std::string::npos) {
    item.SetFormat('N');
    item.SetSize(15);
    item.SetDecimals(4);
  } else if (lower.find("date") != std::string::npos) {
    item.SetFormat('H');
  } else {
    item.SetFormat('A');
  }
  return definitions;
}

// An empty recordset of a nested field's record type.
std::unique_ptr<TqelRecordset> NestedRecordsetFor(const TQELSymbolDef& definition) {
  const std::string& record = definition.RecordTypeName();
  auto nested = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
  // A contract in the registry goes before the built-in array definitions. An empty record name
  // passes neither test and ends in the exception.
  if (!record.empty() && QELInterfaces().InterfaceExists(record)) {
    nested->SetStructure(record);
  } else if (IsArrayStructure(record)) {
    nested->SetFieldDefs(ArrayDefinitions(record));
  } else {
    throw Exception("Unknown record type \"" + record + "\" of " + definition.Name());
  }
  return nested;
}

// A member sent to a free-form field: a recordset whose definitions come from the JSON.
void StoreFreeForm(TqelRecordset& recordset, int32_t index, const TJSONbase& object,
                   const std::string& name, const TJSONbase& member, bool lenient,
                   const TJsonFillContext& context) {
  TqelRecordset nested(TStructureKind::kParameters);
  // Without metadata, a list is described by its first item alone: in [{"a":1},{"a":2,"b":3}] no
  // field is made for "b", so the second item is refused unless lenient or the metadata mode lets
  // it pass.
  std::unique_ptr<TQELSymbolDefs> definitions =
      IsStructured(member) ? BuildFieldDefs(member, FindFieldMetadata(object, name))
                           : std::make_unique<TQELSymbolDefs>(TQELCustomSymbolDefs::kParamKind);
  definitions->SetFullName(kVoidStructure);
  definitions->SetLibraryName(kSystemLibrary);
  definitions->SetOwnDefinitions(true);
  nested.SetFieldDefs(std::move(definitions));
  if (IsStructured(member)) FillParamsFromJson(nested, member, lenient, context, false, -1);
  // The definitions are saved with the rows because they came from this one value and no contract
  // holds them.
  recordset.SetFieldData(index, nested.SaveToStringWithDefs());
}

// A member sent to a nested record field.
void StoreNested(TqelRecordset& recordset, int32_t index, const TJSONbase& member,
                 const TJsonFillContext& context) {
  // A JSON null makes the field itself null, not a recordset without rows.
  if (member.GetKind() == TJSONKind::kNull) {
    recordset.SetFieldNull(index);
    return;
  }
  const TQELSymbolDef& definition = recordset.GetFieldDef(index);
  std::unique_ptr<TqelRecordset> nested = NestedRecordsetFor(definition);
  if (IsStructured(member)) {
    // Leniency is not handed down: inside a declared record an unknown member is refused even when
    // the outer call is lenient.
    FillParamsFromJson(*nested, member, false, context, false, 0);
  } else if (IsArrayStructure(StructureOf(*nested))) {
    // A single plain value is taken as a list of one: 5 becomes one row whose "item" is 5.
    FillParamsFromJson(*nested, member, false, context, false, 0);
  } else {
    throw Exception("A list or an object is expected");
  }
  // An empty structure name means the rows stand on ArrayDefinitions, so they are saved together
  // with those definitions.
  if (nested->GetStructureName().empty()) {
    recordset.SetFieldData(index, nested->SaveToStringWithDefs());
  } else {
    recordset.WriteFieldRecordset(index, *nested);
  }
}

// A date, a moment or a time of day written as text, in the forms a client writes them;
// a text that is none of them is refused naming the parameter, never read as null.
Variant DateOfText(const std::string& text, const TQELSymbolDef& definition, const TODataParams& options) {
  // Only a blank text counts as null; other text must parse or raise.
  if (Trimmed(text).empty()) return Variant::Null();
  Variant date;
  try {
    date = ParseODataDate(text, options.IsoTzDates);
  } catch (const std::exception&) {
    throw EConvertError("Parameter " + definition.Name() + " takes a date, not '" + text + "'");
  }
  // A time of day alone ("12:30") is read by its own form.
  return date.IsNull() ? Variant(text) : date;
}

// The value of a member for a field of one of the plain types.
Variant PlainValue(const TJSONbase& member, const TQELSymbolDef& definition,
                   const TODataParams& options) {
  if (member.GetKind() == TJSONKind::kNull) return Variant::Null();
  if (IsStructured(member)) throw Exception("A nested value is not accepted here");
  switch (definition.Format()) {
    case 'D':
    case 'H':
    case 'T':
      if (member.GetKind() != TJSONKind::kString) return DeclaredValue(member.GetValue(), definition);
      return DeclaredValue(DateOfText(member.GetValue().AsString(), definition, options), definition);
    case 'I':
      if (member.GetKind() != TJSONKind::kString) return member.GetValue();
      return Variant(LoadImageValue(member.GetValue().AsString()));
    case 'B':
      // A text goes to DeclaredValue, so JsonToBoolean, which reads any text but "T" and "true" as
      // false, sees no texts here.
      return member.GetKind() == TJSONKind::kString ? DeclaredValue(member.GetValue(), definition)
                                                    : JsonToBoolean(member);
    case 'N':
    case '+':
    case 'M':
      // A decimal as it was written, so that the field reads it exactly (and refuses it by
      // field and value when it has more places or digits than the field holds).
      if (!member.GetNumberText().empty() && (definition.Format() == 'M' || definition.Decimals() > 0))
        return DeclaredValue(Variant(member.GetNumberText()), definition);
      // Reached by a member without number text, or by a field other than "M" that has no
      // decimals. A JSON true is refused here before DeclaredValue can convert it.
      if (member.GetKind() == TJSONKind::kBoolean)
        throw EConvertError("Parameter " + definition.Name() + " takes a number, not a Boolean");
      return DeclaredValue(member.GetValue(), definition);
    default:
      // The length of a text is not checked here; CallMethod runs CheckTextSizes over the filled
      // rows afterwards.
      return member.GetValue();
  }
}

// The system's own record types (free-form values, plain-value arrays) need no contract:
// a field of one gets the definitions the contracts would have given it, so that its
// value can be read back.
void KnowRecordDefinitions(TQELSymbolDef& definition) {
  // The definition is changed in place, so later rows that share it find its record definitions
  // set and return here.
  if (definition.Format() != 'R' || definition.RecordDefs() != nullptr) return;
  const std::string& record = definition.RecordTypeName();
  if (record.empty() || QELInterfaces().InterfaceExists(record)) return;
  if (AnsiSameText(record, kVoidStructure)) {
    // These definitions have no fields, since a free-form value carries its own when StoreFreeForm
    // saves it.
    auto definitions = std::make_unique<TQELSymbolDefs>(TQELCustomSymbolDefs::kParamKind);
    definitions->SetFullName(kVoidStructure);
    definitions->SetLibraryName(kSystemLibrary);
    definition.SetRecordDefs(std::move(definitions));
  } else if (IsArrayStructure(record)) {
    definition.SetRecordDefs(ArrayDefinitions(record));
  }
}

// Fills one row from an object, appending it or changing the current one. Defaults go in before
// the members, so a member overwrites its default and a field the JSON leaves out keeps it.
void FillObject(TqelRecordset& recordset, const TJSONbase& object, bool lenient,
                const TJsonFillContext& context, bool entity_mode, int32_t row_index) {
  // Decided before Append changes the recordset's state, and used again at the end to choose
  // between posting and updating. With row number 0 current, row_index 0 changes that row while
  // row_index 1 appends.
  const bool new_row = recordset.AppendPending() || recordset.GetRecordCount() == 0 ||
                       recordset.GetRecNo() < row_index || recordset.GetEof();
  if (new_row) {
    recordset.Append();
    if (entity_mode) {
      ApplyFieldDefaults(recordset, context.address, true, context.provider);
    } else {
      // Outside an entity set a default that calls a method reads an empty result.
      ApplyFieldDefaults(recordset, context.address, true,
                         [](const std::string& method, TqelRecordset&) {
                           auto empty = std::make_unique<TqelRecordset>();
                           empty->SetStructure(method);
                           return empty;
                         });
    }
  }
  const TQELSymbolDefs* definitions = recordset.GetFieldDefs();
  for (int32_t i = 0; i < object.GetCount(); ++i) {
    const std::string& name = object.GetName(i);
    const TJSONbase& member = *object.GetItem(i);
    const int32_t index = definitions != nullptr ? DeclaredParameterIndex(*definitions, name) : -1;
    if (index < 0) {
      // Names with "$" must pass because the "$<name>.metadata" lists sit among the members they
      // describe. The test applies only to names that matched no field.
      if (!name.empty() && name[0] != '$' && name.find('.') == std::string::npos &&
          context.options.MetadataMode != 2 && !lenient)
        throw Exception("Attribute \"" + name + "\" not found in " + context.method);
      continue;
    }
    try {
      TQELSymbolDef& definition = definitions->GetItem(index);
      KnowRecordDefinitions(definition);
      // A text field with a fixed size is not free-form: a list or object sent to it reaches
      // PlainValue, which refuses it.
      const bool free_form =
          (definition.Format() == 'R' && AnsiSameText(definition.RecordTypeName(), kVoidStructure)) ||
          (definition.Format() == 'A' && definition.Size() == 0 && IsStructured(member));
      if (free_form) {
        StoreFreeForm(recordset, index, object, name, member, lenient, context);
      } else if (definition.Format() == 'R') {
        StoreNested(recordset, index, member, context);
      } else {
        recordset.StoreFieldValue(index, PlainValue(member, definition, context.options));
      }
    } catch (const std::exception& e) {
      // Nested levels each add their prefix, so a bad "b" inside "a" reads "Error in parameter
      // a:Error in parameter b:" and then the cause.
      throw Exception("Error in parameter " + name + ":" + e.what());
    }
  }
  // A new row is written even when the object had no members; an existing one only when a value
  // was stored.
  if (new_row) {
    PostRow(recordset);
  } else if (recordset.RowModified()) {
    recordset.UpdateRow();
  }
}

}  // namespace

bool IsArrayStructure(std::string_view name) {
  // Both parts are needed: "qelsystem.internaltypes.datearray" passes, while a name with "array"
  // from another library does not.
  return AnsiUpperCase(std::string(name)).find("ARRAY") != std::string::npos &&
         AnsiSameText(LibraryOf(name), kSystemLibrary);
}

void FillParamsFromJson(TqelRecordset& recordset, const TJSONbase& element, bool lenient,
                        const TJsonFillContext& context, bool entity_mode, int32_t row_index) {
  switch (element.GetKind()) {
    case TJSONKind::kObject:
      FillObject(recordset, element, lenient, context, entity_mode, row_index);
      return;
    case TJSONKind::kList:
      // A single existing row is kept, and an object as first item changes it in place. An empty
      // list adds no row.
      if (recordset.GetRecordCount() > 1) recordset.ClearData();
      recordset.First();
      for (int32_t i = 0; i < element.GetCount(); ++i) {
        FillParamsFromJson(recordset, *element.GetItem(i), lenient, context, entity_mode, i);
        // Stepping past the last row leaves the recordset at its end, which makes FillObject
        // append for the next item.
        if (!recordset.GetEof()) recordset.Next();
      }
      return;
    default: {
      const TQELSymbolDefs* definitions = recordset.GetFieldDefs();
      // A plain value for any other kind of recordset is passed over without an error.
      if (!IsArrayStructure(StructureOf(recordset)) || definitions == nullptr) return;
      const int32_t index = definitions->IndexOf("item");
      if (index < 0) return;
      // Finishes a row still pending before another is appended. row_index plays no part here:
      // [3,5] adds one row for 3 and one for 5.
      PostRow(recordset);
      recordset.Append();
      try {
        recordset.StoreFieldValue(
            index, PlainValue(element, definitions->GetItem(index), context.options));
      } catch (const std::exception& e) {
        throw Exception(std::string("Error in parameter item:") + e.what());
      }
      PostRow(recordset);
      return;
    }
  }
}

// The result points into the object and is valid only as long as the object is. For "City" it
// looks up "$CITY.METADATA", then "$city.metadata", and only then scans the members.
const TJSONbase* FindFieldMetadata(const TJSONbase& object, std::string_view name) {
  if (object.GetKind() != TJSONKind::kObject) return nullptr;
  const std::string wanted = "$" + std::string(name) + ".METADATA";
  if (const TJSONbase* found = object.GetChild(AnsiUpperCase(wanted))) return found;
  if (const TJSONbase* found = object.GetChild(LowerCase(wanted))) return found;
  for (int32_t i = 0; i < object.GetCount(); ++i)
    if (AnsiSameText(object.GetName(i), wanted)) return object.GetItem(i);
  return nullptr;
}

std::unique_ptr<TQELSymbolDefs> BuildFieldDefs(const TJSONbase& element, const TJSONbase* metadata) {
  auto definitions = std::make_unique<TQELSymbolDefs>(TQELCustomSymbolDefs::kParamKind);
  definitions->SetOwnDefinitions(true);
  const TJSONbase* sample = &element;
  if (element.GetKind() == TJSONKind::kList)
    sample = element.GetCount() > 0 ? element.GetItem(0) : nullptr;
  // A metadata list settles the fields alone: a member it does not name gets no field, and an
  // empty list gives none at all.
  if (metadata != nullptr && metadata->GetKind() == TJSONKind::kList) {
    for (int32_t i = 0; i < metadata->GetCount(); ++i) {
      const TJSONbase* item = metadata->GetItem(i);
      const std::string name = VarToText(GetJSONValueDef(item, "name", Variant("")));
      // The first entry of a name wins; later ones are ignored.
      if (name.empty() || definitions->IndexOf(name) >= 0) continue;
      TQELSymbolDef& definition = definitions->AddSymbol(name);
      definition.SetFormat('A');
      const std::string format = VarToText(GetJSONValueDef(item, "format", Variant("")));
      if (!format.empty()) definition.SetFormat(format[0]);
      const Variant size = GetJSONValueDef(item, "size", Variant(0));
      // Clamped before the cast, which would otherwise wrap: 70000 becomes 65535 and -5 becomes 0.
      if (!VarIsEmptyOrNull(size)) definition.SetSize(static_cast<uint16_t>(std::clamp<int64_t>(size.AsInt64(), 0, 65535)));
      const Variant decimals = GetJSONValueDef(item, "decimals", Variant(0));
      if (!VarIsEmptyOrNull(decimals))
        definition.SetDecimals(static_cast<uint8_t>(std::clamp<int64_t>(decimals.AsInt64(), 0, 255)));
      const Variant record = GetJSONValueDef(item, "record", Variant(false));
      // Only a JSON Boolean true counts, and it overrides the entry's "format".
      if (record.Type() == VarType::kBoolean && record.AsBool()) {
        definition.SetFormat('R');
        definition.SetRecordTypeName(kVoidStructure);
        const TJSONbase* member = sample != nullptr && sample->GetKind() == TJSONKind::kObject
                                      ? sample->GetChild(name)
                                      : nullptr;
        // For a list or an absent member no record definitions are set here; KnowRecordDefinitions
        // can supply empty ones when a row is filled.
        if (member != nullptr && member->GetKind() == TJSONKind::kObject)
          definition.SetRecordDefs(BuildFieldDefs(*member, FindFieldMetadata(*sample, name)));
      }
    }
    return definitions;
  }
  if (sample == nullptr || sample->GetKind() != TJSONKind::kObject) return definitions;
  for (int32_t i = 0; i < sample->GetCount(); ++i) {
    const std::string& name = sample->GetName(i);
    if (name.empty() || name[0] == '$' || definitions->IndexOf(name) >= 0) continue;
    TQELSymbolDef& definition = definitions->AddSymbol(name);
    switch (sample->GetItem(i)->GetKind()) {
      case TJSONKind::kBoolean:
        definition.SetFormat('B');
        break;
      case TJSONKind::kInteger:
        // The sample alone decides the type: if the first item holds 1 and the second 2.5, the
        // field is still made as for an integer.
        definition.SetFormat('N');
        definition.SetSize(4);
        break;
      case TJSONKind::kFloat:
        definition.SetFormat('N');
        definition.SetSize(15);
        definition.SetDecimals(4);
        break;
      case TJSONKind::kList:
      case TJSONKind::kObject:
        // No size is set, unlike for plain text below: FillObject takes a list or object as
        // free-form only in an "A" field of size 0.
        definition.SetFormat('A');
        break;
      default:
        // Strings and nulls land here. Because the size is fixed, a list or object for the same
        // member in a later item is refused.
        definition.SetFormat('A');
        definition.SetSize(8000);
        break;
    }
  }
  return definitions;
}

Variant ConvertKeyValue(const Variant& value, const TQELSymbolDef& definition,
                        const TODataParams& options) {
  // Tested before the field's type, so the word in any case means Null for text fields too.
  if (value.IsString() && AnsiSameText(value.AsString(), "null")) return Variant::Null();
  switch (definition.Format()) {
    case 'D':
    case 'H':
    case 'T':
      return DeclaredValue(value.IsString() ? DateOfText(value.AsString(), definition, options) : value,
                           definition);
    case 'R':
      // Rows cannot be written as one value of a query or a key.
      if (value.IsString())
        throw Exception(definition.Name() + " takes rows (a nested record): send them in a JSON body");
      return value;
    default:
      return DeclaredValue(value, definition);
  }
}

Variant JsonToBoolean(const TJSONbase& element) {
  switch (element.GetKind()) {
    case TJSONKind::kString: {
      const std::string text = element.GetValue().AsString();
      // The comparison is exact: "TRUE", "t" and "1" are all false.
      return Variant(text == "T" || text == "true");
    }
    case TJSONKind::kInteger:
    case TJSONKind::kFloat:
      return Variant(element.GetValue().AsDouble() != 0);
    // A JSON null stays null and does not become false.
    default:
      return element.GetValue();
  }
}

}  // namespace qel
