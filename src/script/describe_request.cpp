// DESCRIBE: a statement that answers, as rows, the fields of a table, the tables and views
// of the database, or the fields or parameters of a method of the broker.
#include <memory>

#include "db/db_interfaces.h"
#include "foundation/ansi_case.h"
#include "recordset/field_type_code.h"
#include "recordset/recordset_adapter.h"
#include "recordset/symbol_defs.h"
#include "script/method_call.h"
#include "script/script_command.h"
#include "script/script_engine.h"
#include "script/script_error.h"

namespace qel {
namespace {

// Each request is answered with rows in one fixed six-column layout, whatever is being described.
// ExecuteDescribeCommand splits the statement's expanded text into tokens, chooses the engine
// method by the second token and hands it a fresh recordset. That method lays out the columns,
// appends its rows and moves back to the first one. The filled recordset then becomes the
// command's result cursor, so an exception on the way leaves the command's previous cursor in
// place.
constexpr const char* kDescribeStructure = "QELSYSTEM.INTERNALTYPES.DESCRIBE";

[[noreturn]] void CountMismatch() {
  throw EqelScriptError("Parameter count mismatch in macro DESCRIBE");
}

void AddDef(TQELSymbolDefs& defs, const char* name, char format, uint16_t size) {
  TQELSymbolDef& def = defs.AddSymbol(name);
  def.SetFormat(format);
  def.SetSize(size);
}

}  // namespace

// The order of these columns is a contract: the Describe methods append their values by position,
// so a column added or moved here must be matched in each AppendValues call.
void SetDescribeStructure(TqelRecordset& recordset) {
  auto defs = std::make_unique<TQELSymbolDefs>(TQELCustomSymbolDefs::kFieldKind);
  defs->SetFullName(kDescribeStructure);
  AddDef(*defs, "NAME", 'A', 255);
  AddDef(*defs, "DATATYPE", 'N', 10);
  AddDef(*defs, "SIZE", 'N', 10);
  AddDef(*defs, "CAPTION", 'A', 255);
  AddDef(*defs, "DESCRIPTION", 'A', 0);
  AddDef(*defs, "VISIBLE", 'B', 1);
  recordset.SetFieldDefs(std::move(defs));
}

void TqelCustomScriptEngine::DescribeTable(const std::string& table, TqelRecordset& recordset) {
  SetDescribeStructure(recordset);
  ComPtr<IqelTableMetadata> metadata;
  GetTableMetadata(table, metadata);
  // A table without metadata is no error here: the caller gets the columns and no rows.
  if (metadata) {
    const int32_t count = metadata->GetFieldCount();
    for (int32_t i = 0; i < count; ++i) {
      ComPtr<IqelFieldMetadata> field;
      metadata->GetField(i, field.Receive());
      // A missing field is skipped, so there can be fewer rows than GetFieldCount reports.
      if (!field) continue;
      recordset.AppendValues({Variant(ReadText([&](IqelString** r) { field->GetName(r); })),
                              Variant(field->GetDataType()), Variant(field->GetSize()),
                              Variant(ReadText([&](IqelString** r) { field->GetCaption(r); })),
                              Variant(ReadText([&](IqelString** r) { field->GetDescription(r); })),
                              Variant(field->GetVisible())});
    }
  }
  recordset.First();
}

void TqelCustomScriptEngine::DescribeObjects(const std::vector<std::string>& field_names,
                                             TqelRecordset& recordset) {
  SetDescribeStructure(recordset);
  IqelConnection* connection = Connection();
  if (connection == nullptr) throw EqelScriptError("DESCRIBE OBJECTS needs a database connection");
  ComPtr<IqelString> packed;
  connection->GetTableNames(false, true, packed.Receive());
  for (const std::string& name : ReadTableNames(packed.Get())) {
    // The match is case-sensitive and may fall anywhere in the name, so both TMP_A and X_TMP_1 are
    // left out.
    if (name.find("TMP_") != std::string::npos) continue;
    // Metadata is fetched only when there are fields to look for; with an empty list a name is
    // listed without any lookup.
    if (!field_names.empty()) {
      ComPtr<IqelTableMetadata> metadata;
      GetTableMetadata(name, metadata);
      if (!metadata) continue;
      bool has_all = true;
      // A name passes only if it has every requested field; after the first one not found, the
      // short circuit stops further lookups.
      for (const std::string& field : field_names)
        has_all = has_all && metadata->IndexOfField(field.c_str()) >= 0;
      if (!has_all) continue;
    }
    // Only the name says something here; type and size are zero, and the last three columns are
    // given no value.
    recordset.AppendValues({Variant(name), Variant(0), Variant(0)});
  }
  recordset.First();
}

void TqelCustomScriptEngine::DescribeMethod(const std::string& method, bool params,
                                            TqelRecordset& recordset) {
  SetDescribeStructure(recordset);
  const std::unique_ptr<TQELSymbolDefs> defs = TQELSymbolDefs::CreateForInterface(
      method, true, params ? TQELCustomSymbolDefs::kParamKind : TQELCustomSymbolDefs::kFieldKind);
  for (int32_t i = 0; i < defs->GetCount(); ++i) {
    const TQELSymbolDef& def = defs->GetItem(i);
    // The type is worked out from format, size and decimals together, because DATATYPE is numeric
    // while a definition keeps its format apart.
    recordset.AppendValues({Variant(def.Name()),
                            Variant(FieldTypeCodeOf(def.Format(), def.Size(), def.Decimals())),
                            Variant(static_cast<int32_t>(def.Size()))});
  }
  recordset.First();
}

void ExecuteDescribeCommand(TqelCommand& command) {
  TqelCustomScriptEngine& engine = *command.Engine();
  const std::vector<TCallToken> tokens = ScanCallText(command.ExpandedText());
  if (tokens.size() < 2) CountMismatch();
  auto recordset = std::make_unique<TqelRecordset>(TStructureKind::kResultFields);
  // Set before the request is known, so that an unrecognised word still answers with the columns
  // and no rows instead of failing.
  SetDescribeStructure(*recordset);
  const std::string& request = tokens[1].text;
  if (AnsiSameText(request, "TABLE")) {
    if (tokens.size() != 3) CountMismatch();
    engine.DescribeTable(AnsiUpperCase(tokens[2].text), *recordset);
  } else if (AnsiSameText(request, "OBJECTS")) {
    std::vector<std::string> names;
    if (tokens.size() > 2 && AnsiSameText(tokens[2].text, "HAVING")) {
      // The step of two passes over the separator between names: with A, a separator and B as
      // tokens 3 to 5, tokens 3 and 5 are taken.
      for (size_t i = 3; i < tokens.size(); i += 2) names.push_back(tokens[i].text);
    }
    engine.DescribeObjects(names, *recordset);
  } else if (AnsiSameText(request, "TRANSACTION")) {
    // PARAMS counts as a keyword only if another token follows it; as the last of three tokens it
    // is taken as the method's name.
    const bool params = tokens.size() > 3 && AnsiSameText(tokens[2].text, "PARAMS");
    const size_t at = params ? 3 : 2;
    if (tokens.size() <= at) CountMismatch();
    engine.DescribeMethod(tokens[at].text, params, *recordset);
  }
  if (command.HasResultCursor()) command.NotifyRerun();
  // The adapter takes over the recordset, so the rows live as long as the cursor does.
  command.SetResultCursor(ComPtr<IqelData>(new TqelRecordsetAdapter(std::move(recordset))));
}

}  // namespace qel
