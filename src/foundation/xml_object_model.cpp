/*
 * Loads bytes into a pugixml tree, answers name searches on it and writes it out again. All loads
 * meet in LoadBytes, which settles the encoding, parses into a separate document and swaps that in
 * at the end. Searches convert the wanted name to UTF-8 once and then compare it with the tree's
 * names. The lists they build belong to the model.
 */
#include "foundation/xml_object_model.h"

#include <algorithm>
#include <utility>

#include "foundation/ansi.h"
#include "foundation/xml_encoding.h"

namespace qel {

namespace {

// Folding is limited to A-Z so that the bytes of multi-byte UTF-8 characters stay intact; accented
// capitals and small letters therefore remain different.
char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsUtf8Name(const std::string& encoding) {
  return encoding == "utf-8" || encoding == "utf8";
}

// The bytes as UTF-8 for the parser; wide encodings are left to the parser to convert.
std::string ToUtf8(std::string_view bytes, bool ansi_by_default) {
  const std::string encoding = DeclaredXmlEncoding(bytes);
  // A declared name wins over the default: "iso-8859-1" makes this false even for a file, and
  // "utf-8" makes it true even for a text.
  const bool utf8 = IsUtf8Name(encoding) || (encoding.empty() && !ansi_by_default);
  // Single-byte Western encodings, and UTF-8 that is not, are read as Windows-1252.
  if (utf8 && IsValidUtf8(bytes)) return std::string(bytes);
  return AnsiToUtf8(bytes);
}

class StringWriter final : public pugi::xml_writer {
 public:
  void write(const void* data, size_t size) override {
    text.append(static_cast<const char*>(data), size);
  }
  std::string text;
};

std::string ReadRest(TStream& stream) {
  const int64_t left = stream.Size() - stream.Position();
  // A position beyond the end would give a negative count, which as a size would become enormous;
  // it is read as nothing left.
  std::string bytes(static_cast<std::size_t>(std::max<int64_t>(left, 0)), '\0');
  stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

}  // namespace

// Until the first load the tree is empty and DocumentElement is a null node.
TxpObjModelEx::TxpObjModelEx() : document_(std::make_unique<pugi::xml_document>()) {}

void TxpObjModelEx::LoadBytes(std::string_view bytes, bool ansi_by_default) {
  auto document = std::make_unique<pugi::xml_document>();
  pugi::xml_parse_result result;
  // The mark must go before the declaration is looked for, since that has to start at the first
  // byte. It also overrides a Windows-1252 default.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    ansi_by_default = false;
  }
  if (IsWideXmlEncoded(bytes)) {
    result =
        document->load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto);
  } else {
    const std::string utf8 = ToUtf8(bytes, ansi_by_default);
    // UTF-8 is named outright because the bytes are already converted, while their declaration may
    // still say windows-1252.
    result =
        document->load_buffer(utf8.data(), utf8.size(), pugi::parse_default, pugi::encoding_utf8);
  }
  if (!result) {
    // Outside the wide encodings the offset counts in the converted text without its mark, so it
    // can differ from the position in the file.
    throw EXMLError("XML parse error at offset " + std::to_string(result.offset) + ": " +
                    result.description());
  }
  if (!document->document_element()) throw EXMLError("XML document has no root element");
  // Swapping last means a failed load leaves the current tree in place. Replaced trees add up with
  // each load until the model is destroyed.
  replaced_.push_back(std::exchange(document_, std::move(document)));
}

std::string TxpObjModelEx::SaveBytes() const {
  StringWriter writer;
  // Default parsing drops the source's declaration, and pugixml then writes a new one without an
  // encoding name, so no old name contradicts the UTF-8 output.
  document_->save(writer, "  ", formatted_ ? pugi::format_indent : pugi::format_raw,
                  pugi::encoding_utf8);
  return std::move(writer.text);
}

void TxpObjModelEx::LoadFromText(std::string_view text) {
  LoadBytes(text, true);
}

void TxpObjModelEx::LoadFromFile(const std::string& path) {
  TFileStream file(path, TFileStream::Mode::kOpenRead);
  LoadBytes(ReadRest(file), false);
}

void TxpObjModelEx::LoadFromStream(TStream& stream) {
  LoadBytes(ReadRest(stream), false);
}

void TxpObjModelEx::SaveToFile(const std::string& path) {
  TFileStream file(path, TFileStream::Mode::kCreate);
  SaveToStream(file);
}

void TxpObjModelEx::SaveToStream(TStream& stream) {
  const std::string bytes = SaveBytes();
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

bool TxpObjModelEx::SameName(std::string_view a, std::string_view b) const {
  if (a.size() != b.size()) return false;
  if (!ignore_case_) return a == b;
  return std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

bool TxpObjModelEx::NameMatchesUtf8(pugi::xml_node node, std::string_view name) const {
  if (node.type() != pugi::node_element) return false;
  if (name == "*") return true;
  const std::string_view element = node.name();
  if (SameName(element, name)) return true;
  // "ns:*" is cut to "ns" and compared with what precedes the element's colon: ns:item matches,
  // while an element without a colon does not.
  if (name.size() < 2 || name.substr(name.size() - 2) != ":*") return false;
  const std::size_t colon = element.find(':');
  return colon != std::string_view::npos &&
         SameName(element.substr(0, colon), name.substr(0, name.size() - 2));
}

bool TxpObjModelEx::NameMatches(pugi::xml_node node, std::string_view name) const {
  return NameMatchesUtf8(node, AnsiToUtf8(name));
}

pugi::xml_node TxpObjModelEx::FirstElement(pugi::xml_node element, std::string_view name) {
  const std::string utf8 = AnsiToUtf8(name);
  for (pugi::xml_node child : element.children()) {
    if (NameMatchesUtf8(child, utf8)) return child;
  }
  return {};
}

const TxpObjModelEx::NodeList& TxpObjModelEx::ElementsByName(pugi::xml_node element,
                                                             std::string_view name) {
  // With two <a> children under the element, the first holding <x/> and <y/>, asking for "a"
  // returns x and y; ElementsByNameOrNil returns the two <a> elements.
  const pugi::xml_node first = FirstElement(element, name);
  if (!first) return empty_list_;
  // A deque keeps references to earlier lists valid as it grows at the end, which a vector would
  // not.
  NodeList& list = lists_.emplace_back();
  for (pugi::xml_node child : first.children()) list.push_back(child);
  return list;
}

const TxpObjModelEx::NodeList& TxpObjModelEx::ElementsByNameOrNil(pugi::xml_node element,
                                                                  std::string_view name) {
  const std::string utf8 = AnsiToUtf8(name);
  NodeList& list = lists_.emplace_back();
  for (pugi::xml_node child : element.children()) {
    if (NameMatchesUtf8(child, utf8)) list.push_back(child);
  }
  return list;
}

void TxpObjModelEx::ClearLists() {
  // References returned earlier by the two list searches dangle after this, apart from the shared
  // empty list.
  lists_.clear();
}

}  // namespace qel
