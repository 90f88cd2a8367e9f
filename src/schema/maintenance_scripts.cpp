// Maintenance scripts and the registration of database functions.
#include "schema/maintenance_scripts.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/byte_stream.h"
#include "foundation/confined_path.h"
#include "foundation/field_type.h"
#include "foundation/log_files.h"
#include "platform/ini_file.h"
#include "recordset/var_data.h"
#include "recordset/variant_convert.h"
#include "schema/column_types.h"
#include "schema/database_patcher.h"
#include "schema/patcher_helpers.h"
#include "schema/patcher_owned_objects.h"
#include "schema/folder_files.h"
#include "schema/udf_installation.h"

namespace qel {
namespace {

// The identifier at a position of a text.
std::string IdentifierAt(const std::string& text, size_t at) {
  // Gives an empty text when the character at the position cannot belong to an identifier, which
  // ObjectMadeBy's caller then treats as no object.
  size_t end = at;
  while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                               text[end] == '_' || text[end] == '$')) {
    ++end;
  }
  return text.substr(at, end - at);
}

// What a generated script makes, when it is one object made the same way every run: a
// procedure ("create or alter procedure <name>") or a sequence (a statement whose
// "create sequence <name>" runs only when the sequence is missing). Empty name otherwise.
std::pair<TOwnedKind, std::string> ObjectMadeBy(const std::string& script) {
  // "^" separates the statements of a script, so a text with one may make more than a single
  // object. The kind returned beside an empty name carries no meaning.
  if (script.find('^') != std::string::npos) return {TOwnedKind::kScriptProcedure, {}};
  const std::string procedure = "create or alter procedure ";
  if (AnsiStartsText(script, procedure)) {
    return {TOwnedKind::kScriptProcedure, IdentifierAt(script, procedure.size())};
  }
  const std::string sequence = "create sequence ";
  // The position is found in the lower-case copy but used on the original, so the name keeps its
  // own case.
  const size_t at = LowerText(script).find(sequence);
  if (at != std::string::npos && AnsiStartsText(script, "execute block")) {
    return {TOwnedKind::kScriptSequence, IdentifierAt(script, at + sequence.size())};
  }
  return {TOwnedKind::kScriptProcedure, {}};
}

// Takes both CRLF and LF endings. A file that cannot be opened gives no lines and no error, so
// callers that need the file must check for it first.
std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Counts the rows kept under the section's name, which mark the script as done. The query may
// leave a transaction open; RunScripts commits after each call.
int64_t CountScriptRows(IqelConnection* connection, const std::string& section) {
  ComPtr<IqelQuery> query;
  connection->NewQuery(query.Receive());
  query->SetSQL(("select count(*) from qelsys_upd where scriptname=" + SqlLiteral(section)).c_str());
  query->Open();
  ComPtr<IqelFields> fields;
  query->GetFields(fields.Receive());
  VarData value;
  fields->GetValue(0, value.Out());
  query->Close();
  return VarToInteger(ToVariant(value.Raw()));
}

// The tokens of a "#HASHKEY" line: words of letters, digits and "_", and single other
// characters; blanks separate.
std::vector<std::string> HashKeyTokens(const std::string& line) {
  std::vector<std::string> tokens;
  size_t at = 0;
  while (at < line.size()) {
    // Unsigned, because an ANSI letter above 127 would be negative as a plain char: it would pass
    // for a blank here and be an invalid argument to isalnum.
    const auto c = static_cast<unsigned char>(line[at]);
    if (c <= ' ') {
      ++at;
      continue;
    }
    if (std::isalnum(c) || c == '_') {
      size_t end = at;
      while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_')) ++end;
      tokens.push_back(line.substr(at, end - at));
      at = end;
      continue;
    }
    tokens.push_back(std::string(1, line[at++]));
  }
  return tokens;
}

// Reads leading digits, so "12x" gives 12; an empty, non-numeric or too large text gives 0.
int64_t NumberOr0(const std::string& text) {
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    return 0;
  }
}

// Runs one script file on the patcher's connection, directive by directive.
class TScriptFileRun {
 public:
  // Keeps references, so the patcher and the script entry must outlive the run.
  TScriptFileRun(TDatabasePatcher& patcher, const TPropertyScript& script)
      : patcher_(patcher), script_(script), connection_(patcher.Connection()) {}
  void Run(const std::string& path);

 private:
  void Line(const std::string& line, const std::string& trimmed);
  void Statement(std::string statement);
  void BlobStatement(const std::string& statement);
  void OpenBlobFile(const std::string& trimmed);
  void HashKey(const std::string& line);

  TDatabasePatcher& patcher_;
  const TPropertyScript& script_;
  IqelConnection* connection_;
  char terminator_ = ';';
  // Once set it holds to the end of the file. It covers blob statements and table renames; plain
  // statements go on after an error with or without it.
  bool no_error_ = false;
  // While a file is open here, each statement other than COMMIT goes through BlobStatement;
  // nothing closes it before the run ends, though another SET BLOBFILE replaces it.
  std::unique_ptr<TFileStream> blob_file_;
  // Lines gathered until one ends with the terminator.
  std::string statement_;
};

void TScriptFileRun::Run(const std::string& path) {
  for (const std::string& line : FileLines(path)) Line(line, TrimText(line));
}

// Directives are looked for on each line, even in the middle of a statement. A statement ends only
// where the terminator is the last character of a line that is not blank, so "a; b;" on one line
// goes to the server as one text.
void TScriptFileRun::Line(const std::string& line, const std::string& trimmed) {
  if (AnsiStartsText(trimmed, "SET TERM")) {
    // The first character after the 8 of "SET TERM" is the new terminator: "SET TERM ^ ;" sets "^"
    // and "SET TERM ; ^" sets ";" again.
    const std::string rest = TrimText(trimmed.substr(8));
    if (!rest.empty()) terminator_ = rest[0];
  } else if (AnsiStartsText(trimmed, "SET BLOBFILE")) {
    OpenBlobFile(trimmed);
  } else if (AnsiStartsText(trimmed, "#NOERROR")) {
    no_error_ = true;
  } else if (AnsiStartsText(trimmed, "#HASHKEY")) {
    HashKey(line);
  } else if (AnsiStartsText(trimmed, "#RENAMETABLE")) {
    // "#RENAMETABLE OLD NEW;" leaves "OLD NEW;" after its 12 characters, which splits at the blank
    // into OLD and, without the closing ";", NEW.
    const std::string names = TrimText(line.size() > 12 ? line.substr(12) : std::string());
    const size_t blank = names.find(' ');
    const std::string old_name = names.substr(0, blank);
    std::string new_name = blank == std::string::npos ? std::string() : TrimText(names.substr(blank));
    if (new_name.find(';') != std::string::npos) new_name.pop_back();
    patcher_.RenameTable(old_name, new_name, no_error_);
  } else {
    statement_ += line + "\r\n";
    if (!trimmed.empty() && trimmed.back() == terminator_) {
      // The first trim brings the terminator to the end, past the line break added above, so that
      // pop_back removes it and nothing else; the second drops blanks that stood before it.
      std::string statement = TrimText(statement_);
      statement.pop_back();
      statement_.clear();
      Statement(TrimText(statement));
    }
  }
}

void TScriptFileRun::Statement(std::string statement) {
  // Tested before the blob file, so COMMIT works in both modes. A new transaction follows at once,
  // but only where one was open.
  if (AnsiSameText(statement, "COMMIT")) {
    if (connection_->InTransaction()) {
      connection_->Commit();
      connection_->StartTransaction();
    }
    return;
  }
  if (blob_file_) {
    try {
      BlobStatement(statement);
    } catch (const std::exception&) {
      // Without #NOERROR a failed blob statement ends the whole run, unlike a plain statement,
      // which is only logged.
      if (!no_error_) throw;
    }
    return;
  }
  try {
    connection_->ExecuteDDL(statement.c_str());
  } catch (const std::exception& e) {
    // Scripts are written to go on past statements an older database refuses; the log
    // keeps each refusal with its statement.
    WriteLog(0, "EVOLVE[" + patcher_.Alias() + "] SCRIPT " + script_.section + ":" + e.what() +
                    " STATEMENT:" + statement,
             "EVOLVE");
  }
}

// Each parameter ":h<offset>_<length>" (hexadecimal) takes those bytes of the blob file.
void TScriptFileRun::BlobStatement(const std::string& statement) {
  ComPtr<IqelQuery> query = patcher_.NewQuery();
  query->SetSQL(statement.c_str());
  query->Prepare();
  ComPtr<IqelParams> params;
  query->GetParams(params.Receive());
  for (int32_t i = 0; i < params->GetCount(); ++i) {
    const std::string name = ReadText([&](IqelString** r) { params->GetName(i, r); });
    const size_t underscore = name.find('_');
    // The name needs a first letter, which is skipped, and an underscore between the two numbers.
    if (name.size() < 2 || underscore == std::string::npos) throw Exception("Invalid blob parameter " + name);
    // For h1A_20 the offset is hexadecimal 1A, 26, and the length hexadecimal 20, 32: bytes 26 to
    // 57 of the file. Digits that cannot be read make stoll throw.
    const int64_t offset = std::stoll(name.substr(1, underscore - 1), nullptr, 16);
    const int64_t length = std::stoll(name.substr(underscore + 1), nullptr, 16);
    std::string bytes(static_cast<size_t>(length), '\0');
    blob_file_->SetPosition(offset);
    blob_file_->ReadBuffer(bytes.data(), length);
    params->SetBlob(i, bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  query->ExecSQL();
}

void TScriptFileRun::OpenBlobFile(const std::string& trimmed) {
  const size_t semicolon = trimmed.find(';');
  std::string name;
  // The name stands in quotes after one blank: it starts at position 14 and its closing quote is
  // just before the semicolon. In SET BLOBFILE 'data.lob'; the semicolon is at 23, and 23 - 15
  // gives the 8 characters of data.lob.
  if (semicolon != std::string::npos && semicolon > 15) name = TrimText(trimmed.substr(14, semicolon - 15));
  // A script names its blob file inside the folder of the scripts, nowhere else.
  const std::optional<std::string> path = ConfinedPath(patcher_.FilesFolder(), name);
  // #NOERROR does not cover this: the exception leaves the run directly.
  if (!path) throw Exception(Ansi("Arquivo de blobs fora da pasta dos scripts: ") + name);
  blob_file_ = std::make_unique<TFileStream>(*path, TFileStream::Mode::kOpenRead);
}

// Gives each row of a table its own number, computed from its key by a hash with a search for the
// next free slot. The directive's values are found by their place among the tokens, separators
// included: #HASHKEY(T,K,H,10,3) has T at 3, K at 5, H at 7, 10 slots at 9 and base 3 at 11.
void TScriptFileRun::HashKey(const std::string& line) {
  const std::vector<std::string> tokens = HashKeyTokens(line);
  if (tokens.size() < 7) throw Exception("Erro nos parametros");
  auto token = [&](size_t i) { return i < tokens.size() ? tokens[i] : std::string(); };
  const std::string table = token(3), key = token(5), target = token(7);
  const int64_t slots = NumberOr0(token(9));
  const int64_t base = NumberOr0(token(11));
  // Bounded: with fewer slots than rows the search for a free slot would never end.
  ComPtr<IqelQuery> update = patcher_.NewQuery();
  update->SetSQL(("UPDATE " + table + " SET " + target + "=:u WHERE " + key + "=:k").c_str());
  update->Prepare();
  ComPtr<IqelParams> params;
  update->GetParams(params.Receive());
  ComPtr<IqelQuery> keys = patcher_.NewQuery();
  // The order matters: when two keys hash to the same slot the first one read gets it, so a fixed
  // order gives the same numbers for the same keys.
  keys->SetSQL(("SELECT " + key + " FROM " + table + " ORDER BY 1").c_str());
  keys->Open();
  ComPtr<IqelFields> fields;
  keys->GetFields(fields.Receive());
  // A negative slot count is raised to 0, as it would otherwise turn into a huge size.
  std::vector<bool> used(static_cast<size_t>(std::max<int64_t>(slots, 0)), false);
  int64_t count = 0;
  for (; !keys->Eof(); keys->MoveBy(1), ++count) {
    if (count % 150 == 0) {
      patcher_.Notify("", "Script (" + std::to_string(count) + ") " + script_.description + "(" +
                              script_.section + ")");
    }
    // Checked before the search: with fewer rows placed than slots, at least one slot is free. A
    // slot count of 0, also the result of a missing or unreadable number, stops at the first row.
    if (count >= slots) throw Exception("#HASHKEY: more rows than slots in " + table);
    VarData value;
    fields->GetValue(0, value.Out());
    const int32_t key_value = VarToInteger(ToVariant(value.Raw()));
    const std::string digits = std::to_string(key_value).substr(0, 100);
    uint32_t h = 0;
    // Wraps at 32 bits by design of the unsigned type. Key 12 gives 49 for "1", then 49 * 23 + 50
    // = 1177, which is slot 7 of 10.
    for (const char c : digits) h = h * 23u + static_cast<uint8_t>(c);
    // Widened to 64 bits before the absolute value, since the lowest 32-bit number has no positive
    // counterpart in 32 bits.
    int64_t slot = slots < 1 ? 0 : std::llabs(static_cast<int64_t>(static_cast<int32_t>(h))) % slots;
    while (used[static_cast<size_t>(slot)]) slot = (slot + 1) % slots;
    used[static_cast<size_t>(slot)] = true;
    // Each base has its own range of numbers: with 10 slots, base 3 gives 20 - slot, from 11 to
    // 20, and base 2 gives 1 to 10. Slot 7 under base 3 becomes 13.
    SetParam(params.Get(), 0, TFieldType::kInteger, VarData(static_cast<int32_t>((base - 1) * slots - slot)));
    SetParam(params.Get(), 1, TFieldType::kInteger, VarData(key_value));
    update->ExecSQL();
  }
  keys->Close();
  if (connection_->InTransaction()) connection_->Commit();
}

std::string ScriptPath(const TDatabasePatcher& patcher, const std::string& file) {
  if (patcher.Dialect() == "MSSQL") {
    // A file under MSSQL/ takes the place of the common one of the same name, but only if it can
    // be opened; otherwise the common one is used.
    if (auto path = ConfinedPath(patcher.FilesFolder(), "MSSQL/" + file); path && std::ifstream(*path)) {
      return *path;
    }
  }
  const std::optional<std::string> path = ConfinedPath(patcher.FilesFolder(), file);
  return path ? *path : patcher.FilesFolder() + file;
}

}  // namespace

// Doubles each quote inside the text: O'Neil becomes 'O''Neil'.
std::string SqlLiteral(const std::string& text) {
  std::string literal = "'";
  for (const char c : text) {
    literal += c;
    if (c == '\'') literal += '\'';
  }
  return literal + "'";
}

// The order of the list is the order in which RunScripts runs it: scripts.ini if present, then the
// "scripts!" files, then the "scripts_" files, each by its sections. A section name found in two
// files gives two entries that share one mark in qelsys_upd.
std::vector<TPropertyScript> ReadScriptList(const std::string& folder) {
  std::vector<std::string> files;
  const std::string main = FolderWithSlash(folder) + "scripts.ini";
  if (std::ifstream(main)) files.push_back(main);
  for (const char* pattern : {"scripts!*.ini", "scripts_*.ini"}) {
    for (const std::string& file : MatchingFiles(folder, pattern)) files.push_back(file);
  }
  std::vector<TPropertyScript> list;
  for (const std::string& file : files) {
    const platform::IniFile ini(file);
    for (const std::string& section : ini.ReadSections()) {
      TPropertyScript script;
      script.section = section;
      script.filename = ini.ReadString(section, "filename", "");
      script.description = ini.ReadString(section, "description", "");
      // A section without this key belongs to phase 0.
      script.pre = ini.ReadInteger(section, "pre", 0);
      script.always_execute = ini.ReadInteger(section, "always_execute", 0);
      list.push_back(std::move(script));
    }
  }
  return list;
}

void TDatabasePatcher::RunScripts(int phase) {
  if (dialect_ != "FIREBIRD" && dialect_ != "MSSQL") return;
  const std::string running = Ansi("Executando scripts de manutenção");
  Notify("", running);
  CreateScriptTable();
  for (int32_t i = 0; i < dictionary_->Scripts.Count(); ++i) {
    const TdicSimpleDef script = dictionary_->Scripts.GetProc(i);
    // Dictionary scripts have no mark in qelsys_upd: one that makes no recognised object runs each
    // time its phase does.
    if (script.Phase != phase) continue;
    // A generated object that is in place as this text makes it is left be.
    const auto [kind, made] = ObjectMadeBy(script.Body);
    if (!made.empty() && MadeAsBefore(*this, kind, made, script.Body)) continue;
    Notify("", script.Name.empty() ? running : "Script " + script.Name);
    ExecScript(script.Body, script.Name);
    // Recorded only after ExecScript has returned, so a script that throws is tried again on the
    // next run.
    if (!made.empty()) RecordMadeText(*this, kind, made, script.Body);
  }
  for (const TPropertyScript& script : ReadScriptList(files_folder_)) {
    if (script.pre != phase) continue;
    // Work still uncommitted here is given up, so it does not mix with the script's own.
    if (connection_->InTransaction()) connection_->Rollback();
    if (script.always_execute == 1) {
      // Removing the mark makes the count below 0, so the script runs again.
      connection_->ExecuteDDL(("delete from qelsys_upd where scriptname=" + SqlLiteral(script.section)).c_str());
      if (connection_->InTransaction()) connection_->Commit();
    }
    const int64_t done = CountScriptRows(connection_.Get(), script.section);
    if (connection_->InTransaction()) connection_->Commit();
    if (done != 0) continue;
    Notify(script.section, "Script " + script.description + "(" + script.section + ")");
    const std::string path = ScriptPath(*this, script.filename);
    // FileLines would read a missing file as an empty one, and the error would then only come from
    // the missing mark below.
    if (!std::ifstream(path)) throw Exception(Ansi("Arquivo ") + path + Ansi(" não encontrado "));
    TScriptFileRun(*this, script).Run(path);
    if (connection_->InTransaction()) connection_->Commit();
    // The script itself must insert its row in qelsys_upd, under its section name. Since errors in
    // plain statements are only logged, this row is what tells a finished script from a failed
    // one. Without it the exception also keeps the scripts that follow from running.
    const int64_t recorded = CountScriptRows(connection_.Get(), script.section);
    if (connection_->InTransaction()) connection_->Commit();
    if (recorded == 0) {
      throw Exception("O script " + script.section +
                      Ansi(" falhou. Veja o arquivo de log para detalhes"));
    }
  }
}

// Makes a new table with the old one's columns and copies the rows; the old table stays, and its
// indexes are not carried over.
void TDatabasePatcher::RenameTable(const std::string& old_name, const std::string& new_name,
                                   bool tolerate) {
  ComPtr<IqelTableMetadata> metadata;
  connection_->GetTableMetadata(old_name.c_str(), false, metadata.Receive());
  std::string columns;
  std::string names;
  for (int32_t i = 0; i < metadata->GetFieldCount(); ++i) {
    ComPtr<IqelFieldMetadata> field;
    metadata->GetField(i, field.Receive());
    const std::string name = ReadText([&](IqelString** r) { field->GetName(r); });
    if (i > 0) {
      columns += ",";
      names += ",";
    }
    columns += name + " " + FieldMetadataTypeText(*field, false, field->GetSize());
    names += name;
  }
  try {
    ExecScript("CREATE TABLE " + new_name + "(" + columns + ")", new_name);
  } catch (const std::exception&) {
    // Returns before the copy, so a new table that already exists does not receive the rows a
    // second time. Errors of the copy itself are not tolerated.
    if (tolerate) return;
    throw;
  }
  // Both sides name the columns, so the copy does not depend on their position.
  ExecScript("INSERT INTO " + new_name + "(" + names + ") SELECT " + names + " FROM " + old_name + "^",
             new_name);
}

void TDatabasePatcher::RegisterFunctions() {
  if (dialect_ == "FIREBIRD") {
    Notify("", Ansi("Registrando Funções"));
    InstallUdf(*this);
  } else if (dialect_ == "MSSQL") {
    Notify("", Ansi("Registrando Funções"));
    LoadSqlFunctions();
  }
}

void TDatabasePatcher::LoadSqlFunctions() {
  TFilterOptionBits options = 0;
  connection_->GetFilterOptions(false, &options);
  // With bit 32 of the options set, no function file is read.
  if ((options >> 32) & 1) return;
  for (const std::string& file : MatchingFiles(files_folder_ + "Functions", "*.sql")) {
    // Set anew for each file, so a SET TERM in one does not reach the next.
    char terminator = ';';
    std::string statement;
    for (const std::string& line : FileLines(file)) {
      const std::string trimmed = TrimText(line);
      if (AnsiStartsText(trimmed, "SET TERM")) {
        const std::string rest = TrimText(trimmed.substr(8));
        if (!rest.empty()) terminator = rest[0];
        continue;
      }
      statement += line + "\r\n";
      if (trimmed.empty() || trimmed.back() != terminator) continue;
      std::string complete = TrimText(statement);
      complete.pop_back();
      complete = TrimText(complete);
      statement.clear();
      if (AnsiSameText(complete, "COMMIT")) {
        // Unlike in a script file, no new transaction is started here.
        if (connection_->InTransaction()) connection_->Commit();
        continue;
      }
      try {
        // No mark is kept of functions already loaded, so each run sends them all again; a refused
        // statement is reported on the console and the next one follows.
        connection_->ExecuteDDL(complete.c_str());
      } catch (const std::exception&) {
        Console(Ansi("Função ") + file + Ansi(" já existe"));
      }
    }
  }
  // Whatever is still open after the last COMMIT is given up, so a file has to commit what it
  // wants kept.
  if (connection_->InTransaction()) connection_->Rollback();
}

}  // namespace qel
