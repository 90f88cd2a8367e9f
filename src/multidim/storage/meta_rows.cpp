/*
 * Builds small in-memory recordsets from lists of field shapes and turns their rows into plain
 * strings and back. One builder makes the definitions for each shape, and the order given there is
 * what AppendMetaDocument relies on when it fills fields by position. StringArrayForm and
 * StringArrayOf are counterparts: the first saves rows together with their definitions, the second
 * loads that text and reads it through FieldBytes.
 */
#include "multidim/storage/meta_rows.h"

#include <utility>

#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"

namespace qel {
namespace {

struct TFieldShape {
  const char* name;
  char letter;
  uint16_t size;  // 0: a long text or blob
};

std::unique_ptr<TqelRecordset> NewRows(std::initializer_list<TFieldShape> shapes) {
  auto rows = std::make_unique<TqelRecordset>(TStructureKind::kResultFields);
  auto defs = std::make_unique<TQELSymbolDefs>();
  for (const TFieldShape& shape : shapes) {
    TQELSymbolDef& def = defs->AddSymbol(shape.name);
    def.SetFormat(shape.letter);
    def.SetSize(shape.size);
  }
  rows->SetFieldDefs(std::move(defs));
  return rows;
}

}  // namespace

std::unique_ptr<TqelRecordset> NewMetaDocumentRows() {
  return NewRows({{kMdmetaObjName, 'A', 250}, {kMdmetaData, 'I', 0}});
}

std::unique_ptr<TqelRecordset> NewMetaHeaderRows() {
  return NewRows(
      {{kMdmetaObjName, 'A', 250}, {kMdmetaElementName, 'A', 250}, {kMdmetaData, 'A', 0}});
}

std::unique_ptr<TqelRecordset> NewMetaNameRows() {
  return NewRows({{kMdmetaObjName, 'A', 250}});
}

// The rows must have the document shape, since the name goes to field 0 and the bytes to field 1
// without a lookup.
void AppendMetaDocument(TqelRecordset& rows, const std::string& name, std::string_view bytes) {
  rows.Append();
  rows.SetFieldValue(0, Variant(name));
  rows.SetFieldData(1, bytes);
  rows.Post();
}

std::string StringArrayForm(const TStringArray& names) {
  const auto rows = NewRows({{"value", 'A', 0}});
  for (const std::string& name : names) rows->AppendValues({Variant(name)});
  return rows->SaveToStringWithDefs();
}

TStringArray StringArrayOf(std::string_view form) {
  TStringArray names;
  if (form.empty()) return names;
  TqelRecordset rows(TStructureKind::kResultFields);
  rows.LoadFromString(form);
  // Only the first field is read, whatever its name; a form without fields gives an empty list.
  if (rows.GetFieldCount() == 0) return names;
  for (rows.First(); !rows.GetEof(); rows.Next()) names.push_back(FieldBytes(rows, 0));
  return names;
}

std::string FieldBytes(TqelRecordset& rows, int32_t index) {
  // Long texts and blobs are read with their row only when asked for.
  if (!rows.GetLoadBlobs()) rows.SetLoadBlobs(true);
  if (rows.IsFieldNull(index)) return {};
  // The value may come as a stream or as a string, and both end as bytes; a value of another kind,
  // such as a number, gives an empty string.
  const Variant value = rows.GetFieldValue(index);
  std::string bytes;
  if (value.IsInterface()) {
    TqelRecordset::ReadStreamInterface(value.AsInterface(), bytes);
  } else if (value.IsString()) {
    bytes = value.AsString();
  }
  return bytes;
}

std::string FieldBytes(TqelRecordset& rows, std::string_view name) {
  const int32_t index = rows.GetFieldIndex(name);
  // A missing field raises, while a null one gives an empty string, so a caller can tell the two
  // apart.
  if (index < 0) throw EqelRecordsetError("Field " + std::string(name) + " not found");
  return FieldBytes(rows, index);
}

}  // namespace qel
