/*
 * Turns the default texts of field definitions into values and writes them into a recordset's row.
 * ApplyFieldDefaults walks the definitions and passes each text that is not blank to
 * EvaluateDefault, which splits it into tokens and tries the known forms in a fixed order: date
 * words, registry values, kept texts, method calls, stored recordsets and plain literals. The
 * first form that matches wins, so the order of the tests is part of the syntax. An empty Variant
 * means that there is nothing to write, while a malformed expression raises an exception.
 */
#include "wire/field_defaults.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "contract/interface_registry.h"
#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/byte_stream.h"
#include "foundation/exception.h"
#include "foundation/stream_decoder.h"
#include "platform/registry_key.h"
#include "recordset/date_time.h"
#include "recordset/recordset.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"
#include "recordset/variant_convert.h"
#include "wire/client_recordset.h"

namespace qel {
namespace {

enum class TTokenKind { kName, kInteger, kFloat, kString, kSymbol };

// For a quoted text the quotes are already removed, so only the kind tells '5' from 5.
struct TToken {
  TTokenKind kind;
  std::string text;
};

// Bytes from 0xC0 upwards count as name characters. The cast matters where char is signed, since
// such a byte would otherwise compare as negative.
bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || static_cast<unsigned char>(c) >= 0xC0;
}

// Names (letters, digits, "." and "_"), numbers, quoted texts and single symbols.
std::vector<TToken> Tokens(std::string_view text) {
  std::vector<TToken> tokens;
  size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++at;
    } else if (c >= '0' && c <= '9') {
      // Digits are tested before names, so a name cannot begin with one: "2abc" gives the integer
      // 2 and the name "abc". Only the first point belongs to a number, so "1.2.3" gives 1.2 and
      // the name ".3".
      const size_t start = at;
      bool fraction = false;
      while (at < text.size() && ((text[at] >= '0' && text[at] <= '9') || (text[at] == '.' && !fraction))) {
        fraction = fraction || text[at] == '.';
        ++at;
      }
      tokens.push_back({fraction ? TTokenKind::kFloat : TTokenKind::kInteger,
                        std::string(text.substr(start, at - start))});
    } else if (c == '\'' || c == '"') {
      std::string value;
      ++at;
      while (at < text.size()) {
        // A doubled quote stands for one quote within the text: 'it''s' gives it's. Without a
        // closing quote the text runs to the end of the input.
        if (text[at] == c) {
          if (at + 1 < text.size() && text[at + 1] == c) {
            value += c;
            at += 2;
            continue;
          }
          ++at;
          break;
        }
        value += text[at++];
      }
      tokens.push_back({TTokenKind::kString, std::move(value)});
    } else if (IsNameChar(c)) {
      const size_t start = at;
      while (at < text.size() && IsNameChar(text[at])) ++at;
      tokens.push_back({TTokenKind::kName, std::string(text.substr(start, at - start))});
    } else {
      tokens.push_back({TTokenKind::kSymbol, std::string(1, c)});
      ++at;
    }
  }
  return tokens;
}

[[noreturn]] void ExpressionError() { throw Exception(Ansi("Erro na expressão")); }

// The "+n" or "-n" days (or units) of a short form; 0 without one.
int32_t Adjustment(const std::vector<TToken>& tokens) {
  // Needs exactly word, sign and number: "today-3" gives -3, while "today" alone gives 0.
  if (tokens.size() != 3) return 0;
  const int32_t amount = std::atoi(tokens[2].text.c_str());
  if (tokens[1].text == "+") return amount;
  if (tokens[1].text == "-") return -amount;
  return 0;
}

Variant TokenValue(const TToken& token) {
  switch (token.kind) {
    case TTokenKind::kInteger:
      return Variant(static_cast<int32_t>(std::strtol(token.text.c_str(), nullptr, 10)));
    case TTokenKind::kFloat:
      return Variant(std::strtod(token.text.c_str(), nullptr));
    case TTokenKind::kString:
      return Variant(token.text);
    case TTokenKind::kName:
      throw Exception(Ansi("Uso de variáveis não suportado"));
    case TTokenKind::kSymbol:
      break;
  }
  return Variant(token.text);
}

// "method([arguments], FIELD, flag)": the field of the method's first result row.
Variant CallDefault(const std::vector<TToken>& tokens, const TDefaultCallProvider& provider,
                    const std::string& address) {
  const std::string& method = tokens[0].text;
  TqelRecordset params(TStructureKind::kParameters);
  params.SetStructure(method);
  params.SetName(method);
  params.Append();
  // Tokens 0 to 2 are the method, "(" and "[", so the arguments start at 3. In "Get([1, B=2],
  // NAME, 0)" the 1 goes to field 0 and the 2 to field B.
  size_t at = 3;
  int32_t position = 0;
  while (at < tokens.size() && tokens[at].text != "]") {
    if (at + 2 < tokens.size() && tokens[at].kind == TTokenKind::kName && tokens[at + 1].text == "=") {
      const int32_t index = params.GetFieldIndex(tokens[at].text);
      if (index < 0)
        throw Exception("Parameter " + tokens[at].text + " not found in " + method);
      params.StoreFieldValue(index, TokenValue(tokens[at + 2]));
      at += 3;
    } else {
      if (position >= params.GetFieldCount()) ExpressionError();
      // Only unnamed arguments advance the position; a named one leaves it where it was.
      params.StoreFieldValue(position++, TokenValue(tokens[at]));
      at += 1;
    }
    if (at < tokens.size() && tokens[at].text == ",") ++at;
  }
  if (at >= tokens.size()) ExpressionError();
  ++at;  // "]"
  if (at < tokens.size() && tokens[at].text == ",") ++at;
  // What remains must be the field, a comma, the flag and ")". In the example above "]" is token 8
  // and NAME token 10 of 14, which leaves 4.
  if (tokens.size() - at != 4) ExpressionError();
  const std::string result_field = tokens[at].text;
  // A row that no argument touched gets a Null in its first field before it is posted.
  if (!params.RowModified() && params.GetFieldCount() > 0) params.StoreFieldValue(0, Variant::Null());
  params.Post();
  params.First();
  std::unique_ptr<TqelRecordset> result;
  // A provider replaces the remote call. Without one, a client recordset runs the method, and an
  // address is put in front of it: address "srv" and method "Get" give "srv@Get".
  if (provider) {
    result = provider(method, params);
  } else {
    auto call = std::make_unique<TqelClientRecordset>();
    call->SetLoadBlobs(true);
    call->SetStructure(address.empty() ? method : address + "@" + method);
    call->Execute(&params);
    result = std::move(call);
  }
  if (!result) return Variant();
  if (result->GetError()) throw Exception(result->GetErrorMessage());
  result->First();
  const int32_t index = result->GetFieldIndex(result_field);
  // An unknown field or a result without rows gives an empty Variant, so ApplyFieldDefaults leaves
  // the target field alone.
  if (index < 0 || result->GetEof()) return Variant();
  return result->GetFieldValue(index);
}

// The Base64 of a recordset's stream form, its rows copied into the field's structure.
Variant RecordsetDefault(const TQELSymbolDef& definition, std::string_view text) {
  const std::string form = DecodeText(text, TDecodeMode::kBase64);
  TqelRecordset stored;
  TMemoryStream stream;
  stream.WriteBuffer(form.data(), static_cast<int64_t>(form.size()));
  // Writing left the position at the end; loading has to start at the first byte.
  stream.SetPosition(0);
  stored.LoadFromStream(stream, true);
  // Without a record type there is no structure to copy into, so the recordset is returned
  // together with its own definitions.
  if (definition.RecordTypeName().empty()) return Variant(stored.SaveToStringWithDefs());
  TqelRecordset nested(TStructureKind::kParameters);
  nested.SetStructure(definition.RecordTypeName());
  stored.SetLoadBlobs(true);
  for (stored.First(); !stored.GetEof(); stored.Next()) {
    nested.Append();
    for (int32_t j = 0; j < nested.GetFieldCount(); ++j) {
      // Columns are matched by name, not by position. Those missing or null in the stored row are
      // not written in the new one.
      const int32_t k = stored.GetFieldIndex(nested.GetFieldDef(j).Name());
      if (k < 0 || stored.IsFieldNull(k)) continue;
      nested.WriteField(j, stored.GetFieldValue(k));
    }
    if (!nested.RowModified() && nested.GetFieldCount() > 0) nested.StoreFieldValue(0, Variant::Null());
    nested.Post();
  }
  return Variant(nested.SaveToString());
}

// regvalue(key, section, name, default): a value of the user's registry. Texts, Booleans
// and integers are the value "name" of the key's subkey "section" (the default when it is
// missing); dates, times and currencies the value "section" of the key itself (none when
// it is missing).
Variant RegistryDefault(char type, const std::vector<TToken>& tokens) {
  // The caller has checked for exactly 10 tokens, so these indexes exist: the values sit at 2, 4,
  // 6 and 8, between the parentheses and commas. A key path with backslashes must be quoted, as
  // each backslash would otherwise be a token of its own.
  const std::string& section = tokens[4].text;
  const std::string& name = tokens[6].text;
  const std::string& fallback = tokens[8].text;
  const std::optional<platform::RegistryKey> key = platform::RegistryKey::OpenReadOnly(tokens[2].text);
  const std::optional<platform::RegistryKey> sub = key ? key->OpenSubKey(section) : std::nullopt;
  const auto number = [&]() -> std::optional<double> {
    const std::optional<std::string> text = key ? key->ReadString(section) : std::nullopt;
    if (!text) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text->c_str(), &end);
    // A text that does not start with a number, or that reads as infinite or NaN, counts as
    // missing.
    if (end == text->c_str() || !std::isfinite(value)) return std::nullopt;
    return value;
  };
  switch (type) {
    case 'A': {
      const std::optional<std::string> text = sub ? sub->ReadString(name) : std::nullopt;
      return Variant(text ? *text : fallback);
    }
    case 'B': {
      const std::optional<bool> stored = sub ? sub->ReadBool(name) : std::nullopt;
      return Variant(stored ? *stored
                            : AnsiSameText(fallback, "TRUE") || AnsiSameText(fallback, "T") ||
                                  fallback == "1");
    }
    case 'D':
    case 'H':
    case 'T': {
      const std::optional<double> value = number();
      return value ? Variant::Date(*value) : Variant();
    }
    case 'M': {
      const std::optional<double> value = number();
      return value ? Variant(*value) : Variant();
    }
    case 'N': {
      const std::optional<int32_t> stored = sub ? sub->ReadInteger(name) : std::nullopt;
      return Variant(stored ? *stored : static_cast<int32_t>(std::strtol(fallback.c_str(), nullptr, 10)));
    }
    default:
      return Variant();
  }
}

}  // namespace

bool EvaluateDefault(const TQELSymbolDef& definition, const TDefaultCallProvider& provider,
                     Variant& value, std::string_view raw_text, const std::string& address) {
  // The result is true for date words, method calls and stored recordsets, and false for literals,
  // registry values and blank text. False therefore does not mean that there is no value; callers
  // must test the Variant.
  value = Variant();
  size_t first = 0;
  size_t last = raw_text.size();
  while (first < last && (raw_text[first] == ' ' || raw_text[first] == '\t')) ++first;
  while (last > first && (raw_text[last - 1] == ' ' || raw_text[last - 1] == '\t')) --last;
  const std::string text(raw_text.substr(first, last - first));
  if (text.empty()) return false;
  const char type = definition.Format();
  const std::vector<TToken> tokens = Tokens(text);
  // The trim removes only blanks and tabs, so a text of line breaks alone gets this far and yields
  // no tokens; hence the test for an empty list.
  const auto first_is = [&](std::string_view word) {
    return !tokens.empty() && AnsiSameText(tokens[0].text, word);
  };
  if (tokens.size() <= 3 && (type == 'D' || type == 'H' || type == 'T') && first_is("today")) {
    const int32_t days = Adjustment(tokens);
    // Type D drops the time of day before adding the days, H keeps it, and T takes the time alone
    // and ignores the adjustment.
    if (type == 'D') value = Variant::Date(std::floor(ServerDate()) + days);
    else if (type == 'H') value = Variant::Date(ServerNow(address) + days);
    else value = Variant::Date(ServerTime());
    return true;
  }
  if (tokens.size() <= 3 && type == 'N' && (first_is("day") || first_is("month") || first_is("year"))) {
    const TDateParts today = DecodeDateTime(Now());
    const int32_t part = first_is("day") ? today.day : first_is("month") ? today.month : today.year;
    // Plain integer addition without calendar rules: "year-1" in 2024 gives 2023, and "month+1" in
    // December gives 13.
    value = Variant(part + Adjustment(tokens));
    return true;
  }
  // Must precede the test for method calls, because 10 tokens also exceed the 8 tested there.
  if (tokens.size() == 10 && first_is("regvalue")) {
    value = RegistryDefault(type, tokens);
    return false;
  }
  if (type == 'A' && !tokens.empty() && tokens[0].text == "(") {
    if (tokens.back().text != ")") ExpressionError();
    value = Variant(text);
    return false;
  }
  // An A field of size 0 keeps its text as it is, even one that looks like a method call.
  if (type == 'A' && definition.Size() == 0) {
    value = Variant(text);
    return false;
  }
  // The shortest call with both commas, "M([],F,0)", has 9 tokens. Type R enters at any length,
  // because a text that is no call to a known interface is then read as Base64 below.
  if (tokens.size() > 8 || type == 'R') {
    if (tokens.size() > 3 && tokens[0].kind == TTokenKind::kName && tokens[1].text == "(" &&
        tokens[2].text == "[" && QELInterfaces().InterfaceExists(tokens[0].text)) {
      value = CallDefault(tokens, provider, address);
      return true;
    }
    if (type == 'A') {
      value = Variant(text);
      return false;
    }
    // For the types other than A and R, a long text that is no known call leaves the value empty
    // and raises nothing.
    if (type != 'R') return false;
  }
  if (type == 'R') {
    value = RecordsetDefault(definition, text);
    return true;
  }
  // Three tokens with a comma admit a decimal such as "1,5", and five admit a date such as
  // "01/02/2020". Type A takes any count that gets this far.
  const bool fits = tokens.size() == 1 ||
                    (tokens.size() == 3 && text.find(',') != std::string::npos) ||
                    (tokens.size() == 5 && type == 'D') || type == 'A';
  if (!fits) ExpressionError();
  // Type B goes through atoi, so "1" gives true and "0" false; the other types pass on the trimmed
  // text unconverted.
  value = type == 'B' ? Variant(std::atoi(text.c_str()) != 0) : Variant(text);
  return false;
}

void ApplyFieldDefaults(TqelRecordset& recordset, const std::string& address, bool quiet,
                        const TDefaultCallProvider& provider) {
  const TQELSymbolDefs* definitions = recordset.GetFieldDefs();
  if (definitions == nullptr) return;
  for (int32_t i = 0; i < definitions->GetCount(); ++i) {
    const TQELSymbolDef& definition = definitions->GetItem(i);
    if (definition.Default().find_first_not_of(" \t") == std::string::npos) continue;
    Variant value;
    try {
      EvaluateDefault(definition, provider, value, definition.Default(), address);
    } catch (const std::exception&) {
      // Quiet covers only the evaluation; a failure to write the value below still raises.
      if (quiet) continue;
      throw;
    }
    if (value.IsEmpty()) continue;
    const int32_t index = recordset.GetFieldIndex(definition.Name());
    // Tested after the evaluation, so a method call in a default runs even when the recordset
    // lacks the field.
    if (index < 0) continue;
    try {
      // A row is appended only once there is a value to write and no current row to take it. The
      // append is then pending, so later defaults go into the same row, which is left for the
      // caller to post.
      if (!recordset.AppendPending() && (recordset.GetEof() || recordset.GetRecordCount() == 0))
        recordset.Append();
      recordset.WriteField(index, value);
    } catch (const std::exception& e) {
      throw Exception(Ansi("Erro atribuindo default ao atributo ") + definition.Name() +
                      Ansi(" da transação ") + recordset.GetStructureName() + ": " + e.what());
    }
  }
}

}  // namespace qel
