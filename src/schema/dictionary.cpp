// Typed records over the dictionary's recordsets.
#include "schema/dictionary.h"

#include <algorithm>

#include "foundation/ansi_case.h"
#include "schema/dictionary_structures.h"

namespace qel {
namespace {

// Tries the text as self-describing first and falls back to the built-in field list when that load
// yields no fields. An empty text skips both loads and gives a recordset that has the structure's
// fields but no rows loaded.
std::unique_ptr<TqelRecordset> LoadRecordset(std::string_view structure, std::string_view text) {
  std::unique_ptr<TqelRecordset> recordset = NewDictionaryRecordset(structure);
  if (!text.empty()) {
    // A text with definitions of its own is read as it defines itself.
    recordset = std::make_unique<TqelRecordset>();
    recordset->LoadFromString(text);
    if (recordset->GetFieldCount() == 0) {
      recordset = NewDictionaryRecordset(structure);
      recordset->LoadFromString(text);
    }
  }
  // Set here for every path, because the recordset made for a self-describing text has not been
  // given this setting yet.
  recordset->SetLoadBlobs(true);
  return recordset;
}

// A row without the field gets a new recordset with the built-in nested list, so callers can loop
// over it without testing for the field first.
std::unique_ptr<TqelRecordset> Nested(TqelRecordset& recordset, std::string_view field) {
  const int32_t index = recordset.GetFieldIndex(field);
  if (index < 0) return NewNestedRecordset(field);
  return OpenNestedRecordset(recordset, index);
}

// The rows belong to a temporary recordset that ends with this call. Changes made to them inside
// `read` would not reach the parent row; that takes StoreNested.
template <typename Read>
void ForEachNestedRow(TqelRecordset& recordset, std::string_view field, Read read) {
  std::unique_ptr<TqelRecordset> nested = Nested(recordset, field);
  for (nested->First(); !nested->GetEof(); nested->Next()) read(*nested);
}

// The owner comes from the caller because it is not a column of the row: a view passes its own
// name, a table passes an empty text. BA and DIS are narrowed to one byte, so a stored 256 would
// read as 0.
TdicCheckDef ReadRule(TqelRecordset& rows, const std::string& owner) {
  TdicCheckDef rule;
  rule.Name = DicText(rows, "Name");
  rule.Owner = owner;
  rule.Position = DicInteger(rows, "Position");
  rule.BA = static_cast<uint8_t>(DicInteger(rows, "BA"));
  rule.DIS = static_cast<uint8_t>(DicInteger(rows, "DIS"));
  rule.Body = DicText(rows, "Body");
  return rule;
}

// Takes single values rather than a record so that triggers and checks, which are different types
// with the same stored columns, can share it. A check's Owner is not written; ReadRule gets it
// from the caller again.
void WriteRule(TqelRecordset& rows, const std::string& name, int32_t position, uint8_t ba,
               uint8_t dis, const std::string& body) {
  rows.Append();
  DicSet(rows, "Name", Variant(name));
  DicSet(rows, "Position", Variant(position));
  DicSet(rows, "BA", Variant(int32_t{ba}));
  DicSet(rows, "DIS", Variant(int32_t{dis}));
  DicSet(rows, "Body", Variant(body));
  rows.Post();
}

// Clears the row's nested list, lets `write` append its rows and stores it back.
template <typename Write>
void StoreNested(TqelRecordset& recordset, std::string_view field, Write write) {
  const int32_t index = recordset.GetFieldIndex(field);
  if (index < 0) return;
  std::unique_ptr<TqelRecordset> nested = OpenNestedRecordset(recordset, index);
  // Without this the rows appended by `write` would join the old ones, and each update of a table
  // would duplicate its lists.
  nested->ClearData();
  write(*nested);
  // The nested recordset is separate from the parent row, so the new rows count only once they are
  // written back into the field.
  recordset.WriteFieldRecordset(index, *nested);
}

std::vector<TdicSimpleDef> ReadSimpleList(TqelRecordset& recordset, bool with_checks) {
  std::vector<TdicSimpleDef> list;
  for (recordset.First(); !recordset.GetEof(); recordset.Next()) {
    TdicSimpleDef item;
    item.Name = DicText(recordset, "name");
    item.Body = DicText(recordset, "body");
    if (with_checks) {
      // The name must be read before this point, since each check takes item.Name as its owner.
      // Procedures are read with with_checks false and keep the defaults for both members.
      item.Materialized = DicBoolean(recordset, "materialized");
      ForEachNestedRow(recordset, kDicChecksField, [&](TqelRecordset& rows) {
        item.Checks.push_back(ReadRule(rows, item.Name));
      });
    }
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace

// The element must lie in 0 to 255, as the array access does not check it. Element 10, for
// example, is tested in byte 10 / 8 = 1 at bit 10 % 8 = 2.
bool HasFlag(const TdicFlags& flags, int element) {
  return (flags[static_cast<size_t>(element / 8)] >> (element % 8)) & 1;
}

// Changes one bit and keeps the other seven of its byte. For element 4 the mask is 16: a byte of 1
// becomes 17 when the flag is set and returns to 1 when it is cleared.
void SetFlag(TdicFlags& flags, int element, bool on) {
  uint8_t& byte = flags[static_cast<size_t>(element / 8)];
  const uint8_t bit = static_cast<uint8_t>(1u << (element % 8));
  byte = on ? static_cast<uint8_t>(byte | bit) : static_cast<uint8_t>(byte & ~bit);
}

TdicFlags FlagsFromText(std::string_view text) {
  TdicFlags flags{};
  const size_t count = std::min(text.size(), flags.size());
  for (size_t i = 0; i < count; ++i) flags[i] = static_cast<uint8_t>(text[i]);
  return flags;
}

// The length is given explicitly because flag bytes are often zero, which would end a C string
// early. The result is 32 bytes long even when no flag is set.
std::string FlagsToText(const TdicFlags& flags) {
  return std::string(reinterpret_cast<const char*>(flags.data()), flags.size());
}

TdicTablesDef::TdicTablesDef() : recordset_(NewDictionaryRecordset(kDicObjects)) {}

void TdicTablesDef::LoadFromText(std::string_view text) {
  text_ = std::string(text);
  recordset_ = LoadRecordset(kDicObjects, text);
  // The index holds row numbers of the previous recordset. The current table's lists are not
  // reloaded here; they stay as they were until SetTableName or LoadCurrent is called.
  name_index_.clear();
}

// Walks the shared recordset and so moves it off the current table's row. UpdateTable therefore
// looks its row up again instead of relying on the position.
std::vector<std::string> TdicTablesDef::GetTableNames() {
  std::vector<std::string> names;
  for (recordset_->First(); !recordset_->GetEof(); recordset_->Next()) {
    names.push_back(DicText(*recordset_, "NAME"));
  }
  return names;
}

void TdicTablesDef::SetTableName(const std::string& name) {
  table_name_ = name;
  LoadCurrent();
}

// Also moves the recordset, leaving it on the last row visited. As emplace does not replace an
// existing key, the first row wins when names differ only in case, such as "Orders" and "ORDERS".
void TdicTablesDef::BuildIndex() {
  const int32_t count = recordset_->GetRecordCount();
  for (int32_t row = 0; row < count; ++row) {
    recordset_->SetRecNo(row);
    name_index_.emplace(AnsiUpperCase(DicText(*recordset_, "NAME")), row);
  }
}

void TdicTablesDef::LoadCurrent() {
  // An empty index stands for "not built yet": loading a text and adding a table both clear it,
  // and the next lookup rebuilds it.
  if (name_index_.empty()) BuildIndex();
  // Reset before the lookup, so that an unknown name does not leave the previous table's lists
  // behind.
  table_ = TdicTableDef{};
  create_blank_ = false;
  const auto found = name_index_.find(AnsiUpperCase(table_name_));
  if (found == name_index_.end()) return;
  TqelRecordset& rs = *recordset_;
  rs.SetRecNo(found->second);
  create_blank_ = DicBoolean(rs, "CREATE_BLANK");
  // Three cases are kept apart: no such field leaves LockEscalation empty, an empty or null value
  // means "AUTO", and a value present decides between "DISABLE" and "AUTO". DicText alone could
  // not tell the first two apart.
  const int32_t escalation = rs.GetFieldIndex("DISABLE_LOCK_ESCALATION");
  if (escalation >= 0) {
    const std::string text = DicText(rs, "DISABLE_LOCK_ESCALATION");
    table_.LockEscalation =
        text.empty() ? "AUTO" : (DicBoolean(rs, "DISABLE_LOCK_ESCALATION") ? "DISABLE" : "AUTO");
  }
  ForEachNestedRow(rs, kDicFields, [&](TqelRecordset& rows) {
    TdicFieldDef field;
    field.Name = DicText(rows, "Name");
    field.Datatype = DicInteger(rows, "Datatype");
    field.Size = DicInteger(rows, "Size");
    field.Precision = DicInteger(rows, "Precision");
    field.Default = DicText(rows, "Default");
    field.Constraint = DicText(rows, "Constraint");
    field.Flags = FlagsFromText(DicText(rows, "Flags"));
    table_.Fields.push_back(std::move(field));
  });
  ForEachNestedRow(rs, kDicIndexes, [&](TqelRecordset& rows) {
    TdicIndexDef index;
    index.Name = DicText(rows, "Name");
    index.Fields = DicText(rows, "Fields");
    index.Filter = DicText(rows, "Filter");
    index.Flags = FlagsFromText(DicText(rows, "Flags"));
    table_.Indexes.push_back(std::move(index));
  });
  ForEachNestedRow(rs, kDicTriggers, [&](TqelRecordset& rows) {
    const TdicCheckDef rule = ReadRule(rows, "");
    // The values follow the member order of TdicTriggerDef. BA and DIS have the same type, so
    // exchanging them would still compile.
    table_.Triggers.push_back({rule.Name, rule.BA, rule.DIS, rule.Position, rule.Body, ""});
  });
  ForEachNestedRow(rs, kDicChecksField, [&](TqelRecordset& rows) {
    table_.Checks.push_back(ReadRule(rows, ""));
  });
  ForEachNestedRow(rs, kDicDependencies, [&](TqelRecordset& rows) {
    table_.Dependencies.push_back(DicText(rows, "OBJECT_NAME"));
  });
}

// Writes to whichever row the recordset stands on; the caller positions it before and posts or
// updates it after. The name and the blank flag come from the object's members, not from the
// definition.
void TdicTablesDef::StoreCurrent() {
  TqelRecordset& rs = *recordset_;
  DicSet(rs, "NAME", Variant(table_name_));
  DicSet(rs, "CREATE_BLANK", Variant(create_blank_));
  if (rs.GetFieldIndex("DISABLE_LOCK_ESCALATION") >= 0) {
    const std::string& escalation = table_.LockEscalation;
    // An empty setting is stored as null, which LoadCurrent reads back as "AUTO".
    DicSet(rs, "DISABLE_LOCK_ESCALATION",
           escalation.empty() ? Variant::Null() : Variant(escalation == "DISABLE"));
  }
  StoreNested(rs, kDicFields, [&](TqelRecordset& rows) {
    for (const TdicFieldDef& field : table_.Fields) {
      rows.Append();
      DicSet(rows, "Name", Variant(field.Name));
      DicSet(rows, "Datatype", Variant(field.Datatype));
      DicSet(rows, "Size", Variant(field.Size));
      DicSet(rows, "Precision", Variant(field.Precision));
      DicSet(rows, "Default", Variant(field.Default));
      DicSet(rows, "Constraint", Variant(field.Constraint));
      DicSet(rows, "Flags", Variant(FlagsToText(field.Flags)));
      rows.Post();
    }
  });
  StoreNested(rs, kDicIndexes, [&](TqelRecordset& rows) {
    for (const TdicIndexDef& index : table_.Indexes) {
      rows.Append();
      DicSet(rows, "Name", Variant(index.Name));
      DicSet(rows, "Fields", Variant(index.Fields));
      DicSet(rows, "Filter", Variant(index.Filter));
      DicSet(rows, "Flags", Variant(FlagsToText(index.Flags)));
      rows.Post();
    }
  });
  StoreNested(rs, kDicTriggers, [&](TqelRecordset& rows) {
    for (const TdicTriggerDef& t : table_.Triggers) {
      WriteRule(rows, t.Name, t.Position, t.BA, t.DIS, t.Body);
    }
  });
  StoreNested(rs, kDicChecksField, [&](TqelRecordset& rows) {
    for (const TdicCheckDef& c : table_.Checks) WriteRule(rows, c.Name, c.Position, c.BA, c.DIS, c.Body);
  });
  StoreNested(rs, kDicDependencies, [&](TqelRecordset& rows) {
    for (const std::string& name : table_.Dependencies) {
      rows.Append();
      DicSet(rows, "OBJECT_NAME", Variant(name));
      rows.Post();
    }
  });
}

// The row takes its name from the last SetTableName. Since that call resets the blank flag,
// SetCreateBlank has to come between it and this one.
void TdicTablesDef::AddTable(const TdicTableDef& definition) {
  // A row already being appended is used as it is, so no second one is started.
  if (!recordset_->AppendPending()) recordset_->Append();
  table_ = definition;
  StoreCurrent();
  recordset_->Post();
  // The new row is missing from the index, so it must be rebuilt before the next lookup.
  name_index_.clear();
}

void TdicTablesDef::UpdateTable(const TdicTableDef& definition) {
  table_ = definition;
  const auto found = name_index_.find(AnsiUpperCase(table_name_));
  // Without an index entry, as directly after AddTable, the recordset stays on the row where it
  // stands and that row is written.
  if (found != name_index_.end()) recordset_->SetRecNo(found->second);
  StoreCurrent();
  recordset_->UpdateRow();
}

std::string TdicTablesDef::SaveToText() { return recordset_->SaveToStringWithDefs(); }

// The structure names run crosswise to the classes: kDicStoredProcs is the layout with
// "materialized" and nested checks, which views need, while procedures use the plain name and body
// of kDicViews.
TdicViewDef::TdicViewDef() : recordset_(NewDictionaryRecordset(kDicStoredProcs)) {}

void TdicViewDef::LoadFromText(std::string_view text) {
  text_ = std::string(text);
  recordset_ = LoadRecordset(kDicStoredProcs, text);
  // The list is a copy of the rows. AddView extends only this list, and loading again replaces it
  // together with anything added.
  views_ = ReadSimpleList(*recordset_, true);
}

TdicSpDef::TdicSpDef() : recordset_(NewDictionaryRecordset(kDicViews)) {}

void TdicSpDef::LoadFromText(std::string_view text) {
  text_ = std::string(text);
  recordset_ = LoadRecordset(kDicViews, text);
  procs_ = ReadSimpleList(*recordset_, false);
}

TdicDatabaseDef::TdicDatabaseDef(std::string_view tables_text, std::string_view views_text,
                                 std::string_view procedures_text,
                                 std::string_view procedures2_text) {
  Tables.LoadFromText(tables_text);
  Views.LoadFromText(views_text);
  Procedures.LoadFromText(procedures_text);
  Procedures2.LoadFromText(procedures2_text);
}

}  // namespace qel
