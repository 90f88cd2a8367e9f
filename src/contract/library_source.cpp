/*
 * Turns script texts into entries of a library writer. AddLibrarySource walks the leading lines of
 * one text, lets the helpers fill the new entry from each declaration, and takes what follows as
 * the command text. Order matters: a declaration that refers to a parameter or field finds it only
 * if its @param or @field came earlier. A rejected line ends in Fail, whose exception begins with
 * the source's name. WriteLibraryFromFolder runs this over a folder and saves once, after every
 * source has been accepted.
 */
#include "contract/library_source.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "contract/interface.h"
#include "recordset/interface_error.h"

namespace qel {
namespace {

constexpr char kSourceExtension[] = ".script";

// The line feed is not in the set because std::getline has already taken it off; the carriage
// return is there for texts with CRLF line ends.
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

[[noreturn]] void Fail(const std::string& source, const std::string& message) {
  throw TQELInterfaceError(source + ": " + message);
}

// "N", "A60", "N15.2": the letter, then digits of the size, then "." and the decimals.
void SetType(TQELSymbolDef& def, const std::string& source, const std::string& type) {
  static constexpr std::string_view kLetters = "ABDHIMNRT+";
  if (type.empty() || kLetters.find(type[0]) == std::string::npos)
    Fail(source, "unknown type \"" + type + "\" of " + def.Name());
  const char letter = type[0];
  int size = 0;
  int decimals = 0;
  size_t at = 1;
  // Reads digits from the shared position onward and answers whether there were any. The limit is
  // tested after each digit, so a long run of digits raises before value can overflow.
  const auto number = [&](int& value) {
    const size_t start = at;
    while (at < type.size() && std::isdigit(static_cast<unsigned char>(type[at]))) {
      value = value * 10 + (type[at] - '0');
      if (value > 65535) Fail(source, "size out of range in \"" + type + "\"");
      ++at;
    }
    return at > start;
  };
  // For "N15.2" this call reads 15 and stops at the dot, and the second one reads 2. "N.2" fails
  // for want of a size, and "A60x" fails below because a character is left over.
  const bool sized = number(size);
  if (at < type.size() && type[at] == '.') {
    ++at;
    if (!sized || !number(decimals) || decimals > 255) Fail(source, "bad decimals in \"" + type + "\"");
  }
  if (at != type.size()) Fail(source, "bad type \"" + type + "\" of " + def.Name());
  // An integer without a size is the 4-byte integer of the recordset format.
  if (!sized && (letter == 'N' || letter == '+')) size = 4;
  def.SetFormat(letter);
  // The limits checked above, 65535 and 255, keep these narrowing casts from losing anything.
  def.SetSize(static_cast<uint16_t>(size));
  def.SetDecimals(static_cast<uint8_t>(decimals));
}

void AddDefinition(TQELSymbolDefs& set, const std::string& source, const std::string& rest) {
  std::istringstream words(rest);
  std::string name, type, extra;
  words >> name >> type;
  if (name.empty() || type.empty() || (words >> extra))
    Fail(source, "expected a name and a type in \"" + rest + "\"");
  // Each set is checked by itself, so a parameter and a field may share a name.
  if (set.IndexOf(name) >= 0) Fail(source, "duplicate name " + name);
  SetType(set.AddSymbol(name), source, type);
}

// The definition NAME of a parameter (or, failing that, a field) declared above.
TQELSymbolDef& DeclaredSymbol(TQELLibraryEntry& entry, const std::string& source,
                              const std::string& keyword, const std::string& name) {
  // Parameters are searched first, so for a name in both sets the declarations that refer to it
  // reach the parameter and not the field.
  for (TQELSymbolDefs* set : {&entry.params, &entry.fields}) {
    const int32_t index = set->IndexOf(name);
    if (index >= 0) return set->GetItem(index);
  }
  Fail(source, keyword + " of " + name + ", which is declared by no @param or @field above");
}

// "NAME text": the name, then the rest of the line trimmed (required).
std::pair<std::string, std::string> NameAndText(const std::string& source, const std::string& keyword,
                                                const std::string& rest) {
  // Without a blank, substr takes the whole of rest as the name and the text stays empty, which is
  // refused below.
  const size_t blank = rest.find_first_of(" \t");
  std::string name = rest.substr(0, blank);
  std::string text = blank == std::string::npos ? std::string() : Trim(rest.substr(blank));
  if (name.empty() || text.empty()) Fail(source, "expected a name and a text after " + keyword + " in \"" + rest + "\"");
  return {std::move(name), std::move(text)};
}

// "visible", "required", "notnegative", "unique", "readonly": the definition's flag bits.
void AddFlags(TQELSymbolDef& def, const std::string& source, const std::string& words_text) {
  static const std::pair<const char*, uint16_t> kFlags[] = {
      {"visible", 0x0001}, {"required", 0x0010}, {"notnegative", 0x0020}, {"unique", 0x0040},
      {"readonly", 0x0080}};
  std::istringstream words(words_text);
  // Starting from the flags already set lets several @flags lines add up; "visible required" adds
  // 0x0011. An unknown word raises before SetFlags, so nothing of its line is kept.
  uint16_t flags = def.Flags();
  for (std::string word; words >> word;) {
    const auto found = std::find_if(std::begin(kFlags), std::end(kFlags),
                                    [&](const auto& flag) { return word == flag.first; });
    if (found == std::end(kFlags)) Fail(source, "unknown flag \"" + word + "\" of " + def.Name());
    flags = static_cast<uint16_t>(flags | found->second);
  }
  def.SetFlags(flags);
}

// "create", "update", "delete", "read", "descriptor", or the type's number.
uint8_t ContractTypeOf(const std::string& source, const std::string& text) {
  static const std::pair<const char*, uint8_t> kNames[] = {
      {"create", TQELInterface::kCreate}, {"update", TQELInterface::kUpdate},
      {"delete", TQELInterface::kDelete}, {"read", TQELInterface::kRead},
      {"descriptor", TQELInterface::kDescriptor}};
  for (const auto& [word, type] : kNames) {
    if (text == word) return type;
  }
  int value = 0;
  for (const char c : text) {
    // The bound is tested at each digit: "256" fails on its 6, and a longer number cannot overflow
    // value. An empty text skips the loop and is caught after it.
    if (!std::isdigit(static_cast<unsigned char>(c)) || (value = value * 10 + (c - '0')) > 255)
      Fail(source, "unknown contract type \"" + text + "\"");
  }
  if (text.empty()) Fail(source, "@contract needs a contract type");
  return static_cast<uint8_t>(value);
}

}  // namespace

// The entry joins the writer before the declarations are read, so after an exception the writer
// still holds it half filled and should not be saved.
void AddLibrarySource(TQELLibraryWriter& writer, const std::string& name, const std::string& text) {
  const size_t dot = name.find('.');
  // There must be exactly one dot with text on both sides: "Order.Read" passes, while "Read",
  // ".Read", "Order." and "Shop.Order.Read" raise.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size() ||
      name.find('.', dot + 1) != std::string::npos)
    Fail(name, "a method's source is named object.method");
  TQELLibraryEntry& entry = writer.AddInterface(name.substr(0, dot), name.substr(dot + 1));
  std::istringstream lines(text);
  std::string line;
  // Stays at the end of the text when no command line is found, which makes the script empty.
  std::streamoff script_start = static_cast<std::streamoff>(text.size());
  bool external = false;
  // The offset at is where the current line begins, taken from tellg after the line before it.
  // After a last line without a line feed tellg may answer -1, but then the next getline fails and
  // the value goes unused.
  for (std::streamoff at = 0; std::getline(lines, line); at = lines.tellg()) {
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed.rfind("//", 0) == 0) continue;
    if (trimmed[0] != '@') {
      // The script begins at the line's start, indentation included. From here on nothing is
      // interpreted, so later lines beginning with "@" or "//" belong to the command text.
      script_start = at;
      break;
    }
    const size_t blank = trimmed.find_first_of(" \t");
    const std::string keyword = trimmed.substr(0, blank);
    const std::string rest = blank == std::string::npos ? std::string() : Trim(trimmed.substr(blank));
    if (keyword == "@description") {
      entry.header.description = rest;
    } else if (keyword == "@param") {
      AddDefinition(entry.params, name, rest);
    } else if (keyword == "@field") {
      AddDefinition(entry.fields, name, rest);
    } else if (keyword == "@lookup") {
      const auto [symbol, text] = NameAndText(name, keyword, rest);
      std::istringstream words(text);
      std::string target, key, display, code;
      words >> target >> key >> display >> code;
      // The words are read in order, so a display field implies the two before it. The code field
      // may be missing and is then set as an empty text.
      if (display.empty()) Fail(name, "@lookup needs a method, a key field and a display field");
      TQELSymbolDef& def = DeclaredSymbol(entry, name, keyword, symbol);
      def.SetLookupStruct(target);
      def.SetLookupKey(key);
      def.SetLookupDisplay(display);
      def.SetLookupDisplay2(code);
    } else if (keyword == "@default" || keyword == "@constraint" || keyword == "@record" ||
               keyword == "@flags") {
      const auto [symbol, text] = NameAndText(name, keyword, rest);
      TQELSymbolDef& def = DeclaredSymbol(entry, name, keyword, symbol);
      if (keyword == "@default") def.SetDefault(text);
      else if (keyword == "@constraint") def.SetConstraint(text);
      else if (keyword == "@record") def.SetRecordTypeName(text);
      else AddFlags(def, name, text);
    } else if (keyword == "@external") {
      external = true;
    } else if (keyword == "@contract") {
      entry.header.contract_type = ContractTypeOf(name, rest);
    } else if (keyword == "@extends") {
      if (rest.empty() || rest.find_first_of(" \t") != std::string::npos)
        Fail(name, "@extends needs the one method it extends");
      // An entry has room for one kind and one target, so a later @extends or @inherits replaces
      // an earlier one. The kind is 2 for @extends and 1 for @inherits.
      entry.extension_kind = 2;
      entry.extension_target = rest;
    } else if (keyword == "@inherits") {
      if (rest.empty() || rest.find_first_of(" \t") != std::string::npos)
        Fail(name, "@inherits needs the one method it inherits from");
      entry.extension_kind = 1;
      entry.extension_target = rest;
    } else {
      Fail(name, "unknown declaration " + keyword);
    }
  }
  std::string script = text.substr(static_cast<size_t>(script_start));
  // Line ends and spaces are cut from the end; a tab there stops the cutting.
  while (!script.empty() && (script.back() == '\n' || script.back() == '\r' || script.back() == ' '))
    script.pop_back();
  if (external) {
    // The contract of a method an extension library or a JavaScript module implements.
    if (!script.empty()) Fail(name, "@external takes no command text");
    return;
  }
  if (script.empty()) Fail(name, "no command text");
  entry.header.command_text = script;
}

int WriteLibraryFromFolder(const std::string& folder, const std::string& library_path) {
  namespace fs = std::filesystem;
  std::vector<fs::path> sources;
  for (const auto& item : fs::directory_iterator(folder)) {
    const std::string file = item.path().filename().string();
    // sizeof counts the closing zero, so the extension is 7 characters long. The strict comparison
    // leaves out a file named just ".script".
    if (item.is_regular_file() && file.size() > sizeof kSourceExtension - 1 &&
        file.ends_with(kSourceExtension))
      sources.push_back(item.path());
  }
  // The directory is listed in no specified order; sorting gives the same folder the same order of
  // methods each time.
  std::sort(sources.begin(), sources.end());
  TQELLibraryWriter writer;
  for (const fs::path& path : sources) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Inserting the buffer of an empty file sets the fail bit of text, not of in, so such a file
    // gets past the read check and is refused for having no command text.
    text << in.rdbuf();
    if (!in) throw TQELInterfaceError("cannot read " + path.string());
    const std::string file = path.filename().string();
    AddLibrarySource(writer, file.substr(0, file.size() - (sizeof kSourceExtension - 1)), text.str());
  }
  // Written beside and moved over the old file, so a running broker never reads half of it.
  const std::string partial = library_path + ".partial";
  // If this raises, the rename is not reached and the old library stays in place.
  writer.SaveToFile(partial);
  fs::rename(partial, library_path);
  return static_cast<int>(writer.Count());
}

}  // namespace qel
