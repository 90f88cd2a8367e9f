// Reading and printing the text form of a dictionary.
#include "schema/dictionary_text.h"

#include <cstdio>
#include <optional>
#include <sstream>
#include <vector>

#include "foundation/ansi_case.h"
#include "recordset/variant_convert.h"
#include "schema/dictionary.h"
#include "schema/dictionary_structures.h"

namespace qel {
namespace {

// Turns dictionary text into recordset rows and back. The reader splits each line into items; the
// first item opens a block, adds a member to it or closes it. Tables gather in one table
// definition that goes back to the objects recordset after the last line, while the other kinds
// are appended to their own recordsets at their "end". Printing takes the same route backwards,
// and whatever form it gives a value must be one the item parser reads back unchanged.
constexpr const char* kFieldFlagNames[] = {"required", "blank_key", "blank_value", "computed"};
// The place in the array is the flag's element number, so the order must stay. Element 1 has no
// name here: it is printed and read as "1", and "primary,1,clustered" stands for elements 0, 1 and
// 4.
constexpr const char* kIndexFlagNames[] = {"primary", "", "unique", "descending", "clustered"};

// "size=80" gives key "size" with value "80", and "create_blank" gives a key without a value.
// "default=" is a third case: the value is there but empty, so it passes where a value is
// required.
struct TItem {
  std::string key;
  std::optional<std::string> value;  // none for a bare word
};

// Reads one text, once: Run walks the lines from the start and never resets line_ or tables_. The
// block members below hold the object being read, from StartBlock until EndBlock stores it.
class TTextReader {
 public:
  TTextReader(const std::string& text, TMetadataPersister& persister);
  void Run();

 private:
  [[noreturn]] void Fail(const std::string& message) const;
  std::vector<TItem> Items(const std::string& line);
  std::string Quoted(const std::string& line, size_t& at) const;
  std::string HereText();
  std::string Value(const TItem& item) const;
  int32_t Number(const TItem& item) const;
  TdicFlags Flags(const TItem& item, const char* const* names, size_t count) const;

  void StartBlock(const std::vector<TItem>& items);
  void Member(const std::vector<TItem>& items);
  void EndBlock();
  TdicCheckDef Rule(const std::vector<TItem>& items) const;
  void WriteSimple(TqelRecordset& recordset);

  std::vector<std::string> lines_;
  // Both Run and HereText move this forward, which is how the lines of a "<<" value are kept from
  // being read as members.
  size_t line_ = 0;  // the line being read, from 0
  TMetadataPersister& persister_;
  TdicTablesDef tables_;
  std::string kind_;  // "" outside a block
  std::string name_;
  bool create_blank_ = false;
  bool materialized_ = false;
  std::string body_;
  // Also collects the checks of a view, which WriteSimple takes from here.
  TdicTableDef table_;
};

TTextReader::TTextReader(const std::string& text, TMetadataPersister& persister)
    : persister_(persister) {
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      // Lines that end in CR LF and in LF alone read alike.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // Keeps a last line that has no line break; a text that ends in one adds no empty line.
  if (!line.empty()) lines_.push_back(line);
  // Starts from the tables the persister already has, because Run loads objects back from tables_
  // as a whole.
  tables_.LoadFromText(persister_.objects->SaveToStringWithDefs());
}

void TTextReader::Fail(const std::string& message) const {
  throw EqelDictionaryTextError("line " + std::to_string(line_ + 1) + ": " + message);
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Enters with at on the opening quote and leaves it just past the closing one, where Items goes
// on. The text a\x41\n between quotes gives "aA" and a line feed.
std::string TTextReader::Quoted(const std::string& line, size_t& at) const {
  std::string value;
  for (++at; at < line.size(); ++at) {
    const char c = line[at];
    if (c == '"') {
      ++at;
      return value;
    }
    if (c != '\\') {
      value += c;
      continue;
    }
    // A backslash at the very end of the line leaves the loop and is reported as an unterminated
    // value.
    if (++at >= line.size()) break;
    switch (line[at]) {
      case 'n': value += '\n'; break;
      case 'r': value += '\r'; break;
      case 't': value += '\t'; break;
      case 'x': {
        // at is on the "x", so both digits must lie at at + 1 and at + 2. After the step of 2 it
        // is on the last digit, and the loop moves past it.
        if (at + 2 >= line.size()) Fail("short \\x escape");
        value += static_cast<char>(std::stoi(line.substr(at + 1, 2), nullptr, 16));
        at += 2;
        break;
      }
      // Covers \" and \\; another character after a backslash stands for itself too.
      default: value += line[at];
    }
  }
  Fail("unterminated quoted value");
}

// Starts on the line after the one being read and stops with line_ on the ">>" line, which the
// loop in Run then steps over. Lines are kept with their indentation, since only the comparison is
// trimmed, and a "#" line here is content.
std::string TTextReader::HereText() {
  std::string value;
  bool first = true;
  while (++line_ < lines_.size()) {
    if (Trimmed(lines_[line_]) == ">>") return value;
    // A separate mark is needed because value can still be empty after a first blank line, whose
    // break must not be lost.
    if (!first) value += "\r\n";
    value += lines_[line_];
    first = false;
  }
  Fail("a \"<<\" value without its \">>\" line");
}

// A key ends at a blank or "=", but a bare value ends only at a blank: "filter=A=1" is key
// "filter" with value "A=1". After a "<<" value the rest of the opening line is still parsed, as
// line is the caller's own copy.
std::vector<TItem> TTextReader::Items(const std::string& line) {
  std::vector<TItem> items;
  size_t at = 0;
  while (at < line.size()) {
    if (line[at] == ' ' || line[at] == '\t') {
      ++at;
      continue;
    }
    TItem item;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '=') {
      item.key += line[at++];
    }
    if (at < line.size() && line[at] == '=') {
      ++at;
      if (at < line.size() && line[at] == '"') {
        item.value = Quoted(line, at);
      } else {
        std::string word;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') word += line[at++];
        // Only an unquoted << opens a block. The same two characters in quotes are taken
        // literally, which is why IsBareWord refuses them.
        item.value = word == "<<" ? HereText() : word;
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::string TTextReader::Value(const TItem& item) const {
  if (!item.value) Fail(item.key + " needs a value");
  return *item.value;
}

// The whole text must be a number: "12x" stops after two characters and fails. No digits or a
// value beyond int make stoi throw, and that ends in the same message.
int32_t TTextReader::Number(const TItem& item) const {
  const std::string text = Value(item);
  try {
    size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  Fail(item.key + " needs a number, not " + text);
}

// Takes names in either case, numbers, or both mixed, and passes over empty parts:
// "primary,,unique" sets elements 0 and 2.
TdicFlags TTextReader::Flags(const TItem& item, const char* const* names, size_t count) const {
  TdicFlags flags{};
  std::stringstream list(Value(item));
  std::string name;
  while (std::getline(list, name, ',')) {
    if (name.empty()) continue;
    bool known = false;
    for (size_t i = 0; i < count; ++i) {
      if (*names[i] != '\0' && AnsiSameText(name, names[i])) {
        SetFlag(flags, static_cast<int>(i), true);
        known = true;
      }
    }
    if (known) continue;
    // Wrapped as an item so that a bad name is reported under the attribute's key.
    const int element = Number(TItem{item.key, name});
    if (element < 0 || element > 255) Fail("flag element out of range: " + name);
    SetFlag(flags, element, true);
  }
  return flags;
}

// Serves both checks and triggers, whose lines have the same attributes. The name must be a bare
// item right after the first word; attributes left out keep the defaults of TdicCheckDef.
TdicCheckDef TTextReader::Rule(const std::vector<TItem>& items) const {
  if (items.size() < 2 || items[1].value) Fail(items[0].key + " needs a name");
  TdicCheckDef rule;
  rule.Name = items[1].key;
  rule.Owner = kind_ == "view" ? name_ : "";
  for (size_t i = 2; i < items.size(); ++i) {
    const TItem& item = items[i];
    if (item.key == "position") rule.Position = Number(item);
    else if (item.key == "ba") rule.BA = static_cast<uint8_t>(Number(item));
    else if (item.key == "dis") rule.DIS = static_cast<uint8_t>(Number(item));
    else if (item.key == "body") rule.Body = Value(item);
    else Fail("unknown attribute " + item.key);
  }
  return rule;
}

// Clears what the block before left, since the same members serve every object. Words without a
// value are matched as such, so "create_blank=1" is an unknown attribute.
void TTextReader::StartBlock(const std::vector<TItem>& items) {
  kind_ = items[0].key;
  if (kind_ != "table" && kind_ != "view" && kind_ != "procedure" && kind_ != "procedure2" &&
      kind_ != "relation") {
    Fail("unknown object kind " + kind_);
  }
  if (items.size() < 2 || items[1].value) Fail(kind_ + " needs a name");
  name_ = items[1].key;
  create_blank_ = materialized_ = false;
  body_.clear();
  table_ = TdicTableDef{};
  for (size_t i = 2; i < items.size(); ++i) {
    const TItem& item = items[i];
    if (kind_ == "table" && item.key == "create_blank" && !item.value) create_blank_ = true;
    else if (kind_ == "table" && item.key == "lock_escalation") table_.LockEscalation = AnsiUpperCase(Value(item));
    else if (kind_ == "view" && item.key == "materialized" && !item.value) materialized_ = true;
    else if (kind_ != "table" && item.key == "body") body_ = Value(item);
    else Fail("unknown attribute " + item.key);
  }
}

// Adds one line to table_; nothing reaches a recordset before EndBlock. Checks are tested first
// because views have them too, and past that test any member outside a table is refused.
void TTextReader::Member(const std::vector<TItem>& items) {
  const std::string& what = items[0].key;
  if (what == "check" && (kind_ == "table" || kind_ == "view")) {
    table_.Checks.push_back(Rule(items));
    return;
  }
  if (kind_ != "table") Fail(what + " is not part of a " + kind_);
  if (what == "trigger") {
    const TdicCheckDef rule = Rule(items);
    // The order here is name, BA, DIS, position, body, not that of the text line.
    table_.Triggers.push_back({rule.Name, rule.BA, rule.DIS, rule.Position, rule.Body, ""});
    return;
  }
  if (items.size() < 2 || items[1].value) Fail(what + " needs a name");
  if (what == "depends") {
    table_.Dependencies.push_back(items[1].key);
  } else if (what == "field") {
    TdicFieldDef field;
    field.Name = items[1].key;
    for (size_t i = 2; i < items.size(); ++i) {
      const TItem& item = items[i];
      if (item.key == "type") field.Datatype = Number(item);
      else if (item.key == "size") field.Size = Number(item);
      else if (item.key == "precision") field.Precision = Number(item);
      else if (item.key == "default") field.Default = Value(item);
      else if (item.key == "constraint") field.Constraint = Value(item);
      else if (item.key == "flags") field.Flags = Flags(item, kFieldFlagNames, std::size(kFieldFlagNames));
      else Fail("unknown attribute " + item.key);
    }
    table_.Fields.push_back(std::move(field));
  } else if (what == "index") {
    TdicIndexDef index;
    index.Name = items[1].key;
    for (size_t i = 2; i < items.size(); ++i) {
      const TItem& item = items[i];
      if (item.key == "fields") index.Fields = Value(item);
      else if (item.key == "filter") index.Filter = Value(item);
      else if (item.key == "flags") index.Flags = Flags(item, kIndexFlagNames, std::size(kIndexFlagNames));
      else Fail("unknown attribute " + item.key);
    }
    table_.Indexes.push_back(std::move(index));
  } else {
    Fail("unknown line " + what);
  }
}

// Appends one row for a view, procedure or relation. The nested checks have to be written while
// the row is still open, between Append and Post.
void TTextReader::WriteSimple(TqelRecordset& recordset) {
  recordset.Append();
  DicSet(recordset, "name", Variant(name_));
  DicSet(recordset, "body", Variant(body_));
  if (kind_ == "view") {
    DicSet(recordset, "materialized", Variant(materialized_));
    // A recordset without this field takes the view without its rules, just as DicSet passes over
    // fields that are not there.
    const int32_t index = recordset.GetFieldIndex(kDicChecksField);
    if (index >= 0) {
      std::unique_ptr<TqelRecordset> rules = NewNestedRecordset(kDicChecksField);
      for (const TdicCheckDef& rule : table_.Checks) {
        rules->Append();
        DicSet(*rules, "Name", Variant(rule.Name));
        DicSet(*rules, "Position", Variant(rule.Position));
        // BA and DIS are bytes in the definition and are handed over as 32-bit integers.
        DicSet(*rules, "BA", Variant(int32_t{rule.BA}));
        DicSet(*rules, "DIS", Variant(int32_t{rule.DIS}));
        DicSet(*rules, "Body", Variant(rule.Body));
        rules->Post();
      }
      recordset.WriteFieldRecordset(index, *rules);
    }
  }
  recordset.Post();
}

void TTextReader::EndBlock() {
  if (kind_ == "table") {
    // The name and the blank setting are kept outside table_, so they are set on tables_ before
    // the table is added.
    tables_.SetTableName(name_);
    tables_.SetCreateBlank(create_blank_);
    tables_.AddTable(table_);
  } else if (kind_ == "view") {
    // The recordset names do not match the kinds: views go to storedprocs, procedures to views and
    // "procedure2" to checks. WriteDictionaryText reads them by the same pairing, so change both
    // together.
    WriteSimple(*persister_.storedprocs);
  } else if (kind_ == "procedure") {
    WriteSimple(*persister_.views);
  } else if (kind_ == "procedure2") {
    WriteSimple(*persister_.checks);
  } else {
    WriteSimple(*persister_.relations);
  }
  // An empty kind is how Run knows that the next line opens an object.
  kind_.clear();
}

void TTextReader::Run() {
  for (; line_ < lines_.size(); ++line_) {
    const std::string line = Trimmed(lines_[line_]);
    if (line.empty() || line[0] == '#') continue;
    // The line is trimmed and not empty, so there is at least one item and items[0] exists.
    const std::vector<TItem> items = Items(line);
    if (items[0].key == "end" && items.size() == 1) {
      if (kind_.empty()) Fail("\"end\" outside an object");
      EndBlock();
    } else if (kind_.empty()) {
      StartBlock(items);
    } else {
      Member(items);
    }
  }
  if (!kind_.empty()) Fail(kind_ + " " + name_ + " has no \"end\"");
  // Reached only when the whole text was read. After an error objects is as it was, but blocks of
  // the other kinds that were already closed stay in their recordsets.
  persister_.objects->LoadFromString(tables_.SaveToText());
  persister_.objects->SetLoadBlobs(true);
}

// --- Printing ---

bool IsBareWord(const std::string& value) {
  if (value.empty() || value == "<<") return false;
  for (const char c : value) {
    // Without the unsigned type, bytes from 0x80 up could be negative, count as control characters
    // and force quotes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || c == '"' || c == '\\' || byte == 0x7F) return false;
  }
  return true;
}

// Line breaks come out as \x0D and \x0A. Two digits are always written because Quoted takes
// exactly two: a line feed before "b" becomes \x0Ab and is read as 0A, then "b".
std::string QuotedText(const std::string& value) {
  std::string out = "\"";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < ' ' || byte == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A multi-line value goes into a "<<" block when its lines end in CR LF (as the block
// joins them) and no line of it reads as the block's end.
bool FitsHereText(const std::string& value) {
  // Without a line break a block gains nothing, so such a value is quoted.
  if (value.find("\r\n") == std::string::npos) return false;
  // A lone CR or LF would come back from HereText as CR LF or be lost, so each must have its
  // partner.
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\n' && (i == 0 || value[i - 1] != '\r')) return false;
    if (value[i] == '\r' && (i + 1 >= value.size() || value[i + 1] != '\n')) return false;
  }
  size_t start = 0;
  for (;;) {
    const size_t end = value.find("\r\n", start);
    // Trimmed as HereText does it, so an indented ">>" counts too. For the last line the count
    // runs past the end and substr cuts it there.
    if (Trimmed(value.substr(start, end - start)) == ">>") return false;
    if (end == std::string::npos) return true;
    start = end + 2;
  }
}

// An empty value is left out, and the reader then keeps its default.
void Attribute(std::string& out, const std::string& key, const std::string& value) {
  if (value.empty()) return;
  out += " " + key + "=";
  if (IsBareWord(value)) {
    out += value;
  } else if (FitsHereText(value)) {
    std::string lines = value;
    // The text's own lines end in LF and HereText puts the CR back: A CR LF B is written as two
    // lines, A and B.
    for (size_t at = 0; (at = lines.find("\r\n", at)) != std::string::npos;) {
      lines.replace(at, 2, "\n");
      ++at;
    }
    out += "<<\n" + lines + "\n>>";
  } else {
    out += QuotedText(value);
  }
}

void Number(std::string& out, const std::string& key, int32_t value, bool always = false) {
  if (value != 0 || always) out += " " + key + "=" + std::to_string(value);
}

// Lists elements in rising order, by name where there is one. The size test comes first because
// the loop runs to 255, far beyond the names.
void FlagList(std::string& out, const TdicFlags& flags, const char* const* names, size_t count) {
  std::string list;
  for (int element = 0; element < 256; ++element) {
    if (!HasFlag(flags, element)) continue;
    const bool named = static_cast<size_t>(element) < count && *names[element] != '\0';
    if (!list.empty()) list += ",";
    list += named ? names[element] : std::to_string(element);
  }
  if (!list.empty()) out += " flags=" + list;
}

// Position, ba and dis are written even when 0. The body comes last, so the ">>" of a block is
// followed by the line's end and not by another attribute.
void RuleLine(std::string& out, const char* what, const std::string& name, int32_t position,
              uint8_t ba, uint8_t dis, const std::string& body) {
  out += std::string("  ") + what + " " + name;
  Number(out, "position", position, true);
  Number(out, "ba", ba, true);
  Number(out, "dis", dis, true);
  Attribute(out, "body", body);
  out += "\n";
}

void PrintTables(std::string& out, TMetadataPersister& persister) {
  TdicTablesDef tables;
  tables.LoadFromText(persister.objects->SaveToStringWithDefs());
  for (const std::string& name : tables.GetTableNames()) {
    // Selects the table that GetTableDef and CreateBlank then answer for.
    tables.SetTableName(name);
    const TdicTableDef table = tables.GetTableDef();
    out += "table " + name;
    if (tables.CreateBlank()) out += " create_blank";
    // "AUTO" is what a table without a setting reads as.
    if (table.LockEscalation != "AUTO") Attribute(out, "lock_escalation", table.LockEscalation);
    out += "\n";
    for (const TdicFieldDef& f : table.Fields) {
      out += "  field " + f.Name;
      Number(out, "type", f.Datatype, true);
      Number(out, "size", f.Size);
      Number(out, "precision", f.Precision);
      Attribute(out, "default", f.Default);
      Attribute(out, "constraint", f.Constraint);
      FlagList(out, f.Flags, kFieldFlagNames, std::size(kFieldFlagNames));
      out += "\n";
    }
    for (const TdicIndexDef& i : table.Indexes) {
      out += "  index " + i.Name;
      Attribute(out, "fields", i.Fields);
      Attribute(out, "filter", i.Filter);
      FlagList(out, i.Flags, kIndexFlagNames, std::size(kIndexFlagNames));
      out += "\n";
    }
    for (const TdicTriggerDef& t : table.Triggers) {
      RuleLine(out, "trigger", t.Name, t.Position, t.BA, t.DIS, t.Body);
    }
    for (const TdicCheckDef& c : table.Checks) {
      RuleLine(out, "check", c.Name, c.Position, c.BA, c.DIS, c.Body);
    }
    for (const std::string& d : table.Dependencies) out += "  depends " + d + "\n";
    out += "end\n\n";
  }
}

// Walks the recordset itself and leaves it past its last row, whereas tables and views are printed
// from a copy.
void PrintSimple(std::string& out, const char* kind, TqelRecordset& recordset) {
  recordset.SetLoadBlobs(true);
  for (recordset.First(); !recordset.GetEof(); recordset.Next()) {
    out += std::string(kind) + " " + DicText(recordset, "name");
    Attribute(out, "body", DicText(recordset, "body"));
    out += "\n";
    out += "end\n\n";
  }
}

void PrintViews(std::string& out, TMetadataPersister& persister) {
  TdicViewDef views;
  views.LoadFromText(persister.storedprocs->SaveToStringWithDefs());
  for (int32_t i = 0; i < views.Count(); ++i) {
    const TdicSimpleDef view = views.GetView(i);
    out += "view " + view.Name;
    if (view.Materialized) out += " materialized";
    Attribute(out, "body", view.Body);
    out += "\n";
    for (const TdicCheckDef& c : view.Checks) {
      RuleLine(out, "check", c.Name, c.Position, c.BA, c.DIS, c.Body);
    }
    out += "end\n\n";
  }
}

}  // namespace

void ReadDictionaryText(const std::string& text, TMetadataPersister& persister) {
  TTextReader(text, persister).Run();
}

std::string WriteDictionaryText(TMetadataPersister& persister) {
  std::string out;
  PrintTables(out, persister);
  PrintViews(out, persister);
  PrintSimple(out, "procedure", *persister.views);
  PrintSimple(out, "procedure2", *persister.checks);
  PrintSimple(out, "relation", *persister.relations);
  return out;
}

}  // namespace qel
