#include "multidim/storage/meta_document.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/byte_stream.h"
#include "foundation/xml_encoding.h"

namespace qel {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Skips what may stand before the root element (a byte order mark, blanks, processing
// instructions, comments) and tells whether a document type declaration comes next.
bool DeclaresDocumentType(std::string_view bytes) {
  if (StartsWith(bytes, "\xEF\xBB\xBF")) bytes.remove_prefix(3);
  for (;;) {
    const std::size_t start = bytes.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return false;
    bytes.remove_prefix(start);
    std::string_view end_mark;
    if (StartsWith(bytes, "<?")) {
      end_mark = "?>";
    } else if (StartsWith(bytes, "<!--")) {
      end_mark = "-->";
    } else {
      return StartsWith(bytes, "<!DOCTYPE");
    }
    const std::size_t end = bytes.find(end_mark, 2);
    if (end == std::string_view::npos) return false;
    bytes.remove_prefix(end + end_mark.size());
  }
}

std::string NameOf(pugi::xml_node node) {
  return Utf8ToAnsi(node.name());
}

void CheckAttributes(pugi::xml_node element) {
  for (pugi::xml_attribute attribute : element.attributes()) {
    if (std::string_view(attribute.value()).size() >
        static_cast<std::size_t>(kMaxMetaAttributeBytes)) {
      throw EXMLError("attribute \"" + Utf8ToAnsi(attribute.name()) + "\" of element \"" +
                      NameOf(element) + "\" is longer than " +
                      std::to_string(kMaxMetaAttributeBytes) + " bytes");
    }
  }
}

// Walks the tree without recursion, so that a deep document cannot exhaust the stack here.
void CheckTree(pugi::xml_node root) {
  std::vector<std::pair<pugi::xml_node, int32_t>> pending{{root, 1}};
  while (!pending.empty()) {
    const auto [element, depth] = pending.back();
    pending.pop_back();
    if (depth > kMaxMetaDocumentDepth) {
      throw EXMLError("element \"" + NameOf(element) + "\" is nested deeper than " +
                      std::to_string(kMaxMetaDocumentDepth) + " levels");
    }
    CheckAttributes(element);
    for (pugi::xml_node child : element.children()) {
      if (child.type() == pugi::node_element) pending.emplace_back(child, depth + 1);
    }
  }
}

// The length of the reference at the start of text ("&amp;", "&#38;", "&#x26;"), or 0
// when it is none. Without a document type only the five predefined entities exist.
std::size_t ReferenceLength(std::string_view text) {
  const std::size_t end = text.find(';');
  if (end == std::string_view::npos || end < 2) return 0;
  const std::string_view body = text.substr(1, end - 1);
  if (body.front() == '#') {
    const bool hex = body.size() > 1 && body[1] == 'x';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    for (char c : digits) {
      const bool digit = (c >= '0' && c <= '9') ||
                         (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
      if (!digit) return 0;
    }
    return end + 1;
  }
  for (std::string_view known : {"amp", "lt", "gt", "quot", "apos"}) {
    if (body == known) return end + 1;
  }
  return 0;
}

void CheckReference(std::string_view bytes, std::size_t at) {
  if (ReferenceLength(bytes.substr(at, 64)) != 0) return;
  const std::string_view shown = bytes.substr(at, std::min<std::size_t>(12, bytes.size() - at));
  const std::size_t cut = shown.find_first_of(" \t\r\n<\"'");
  throw EXMLError("\"&\" at offset " + std::to_string(at) +
                  " begins no entity or character reference (\"" + std::string(shown.substr(0, cut)) +
                  "\")");
}

// What the parser would let pass as text: an "&" that starts no reference, in an element
// or an attribute, and text before or after the root element. The parser has found the
// markup well-formed already, so tags close and quotes pair.
void CheckMarkup(std::string_view bytes) {
  std::size_t at = StartsWith(bytes, "\xEF\xBB\xBF") ? 3 : 0;
  int64_t depth = 0;
  while (at < bytes.size()) {
    std::string_view end_mark;
    if (bytes.compare(at, 4, "<!--") == 0) {
      end_mark = "-->";
    } else if (bytes.compare(at, 9, "<![CDATA[") == 0) {
      end_mark = "]]>";
    } else if (bytes.compare(at, 2, "<?") == 0) {
      end_mark = "?>";
    }
    if (!end_mark.empty()) {
      const std::size_t end = bytes.find(end_mark, at + 2);
      if (end == std::string_view::npos) return;  // the parser names what is unclosed
      at = end + end_mark.size();
      continue;
    }
    if (bytes[at] == '<') {
      const bool closing = at + 1 < bytes.size() && bytes[at + 1] == '/';
      char quote = 0;
      std::size_t end = at + 1;
      for (; end < bytes.size(); ++end) {
        const char c = bytes[end];
        if (quote != 0) {
          if (c == quote) quote = 0;
          else if (c == '&') CheckReference(bytes, end);
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (end >= bytes.size()) return;
      if (closing) --depth;
      else if (bytes[end - 1] != '/') ++depth;
      at = end + 1;
      continue;
    }
    if (bytes[at] == '&') CheckReference(bytes, at);
    if (depth == 0 && bytes[at] != ' ' && bytes[at] != '\t' && bytes[at] != '\r' && bytes[at] != '\n')
      throw EXMLError("text outside the root element, at offset " + std::to_string(at));
    ++at;
  }
}

// A document that declares UTF-8, or no encoding at all, is read as UTF-8.
bool DeclaresUtf8(const std::string& encoding) {
  return encoding.empty() || encoding == "utf-8" || encoding == "utf8";
}

// The bytes of a document read as UTF-8 must be UTF-8. Windows-1252 text under a UTF-8
// declaration cannot be told from UTF-8 whenever its bytes happen to be valid UTF-8
// ("\xC3\xA7" is either "\xC3\xA7" or one letter), so no guess is made, neither when the
// document is written nor when it is read (a file copied into the folder by hand): bytes
// that are no UTF-8 are refused at the first of them, by offset and line.
void CheckUtf8Bytes(std::string_view text, const std::string& claim) {
  const std::size_t at = FirstNonUtf8Byte(text);
  if (at == std::string_view::npos) return;
  const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
  throw EXMLError("the document " + claim + " but its bytes are no UTF-8 (at offset " + std::to_string(at) + ", line " +
                  std::to_string(line) +
                  "): declare the encoding they are in (encoding=\"windows-1252\") or write it in UTF-8");
}

// What the first bytes say the encoding is, when they say UTF-8 (a byte order mark, a
// declaration of UTF-8 or of no encoding); empty for any other encoding.
std::string Utf8Claim(std::string_view bytes) {
  if (StartsWith(bytes, "\xEF\xBB\xBF")) return "begins with a UTF-8 byte order mark";
  if (IsWideXmlEncoded(bytes)) return {};
  const std::string encoding = DeclaredXmlEncoding(bytes);
  if (encoding.empty()) return "declares no encoding (so UTF-8)";
  return DeclaresUtf8(encoding) ? "declares UTF-8" : std::string();
}

// One root element, and nothing but blanks, comments and instructions beside it.
void CheckTopLevel(pugi::xml_document& document) {
  int32_t roots = 0;
  for (pugi::xml_node child : document.children()) {
    if (child.type() == pugi::node_element) {
      if (++roots > 1)
        throw EXMLError("element \"" + NameOf(child) + "\" is a second root element");
    } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      throw EXMLError("text outside the root element");
    }
  }
}

}  // namespace

std::string DocumentNameFault(std::string_view name) {
  if (name.empty()) return "no name";
  if (name.find_first_not_of(" \t\r\n") == std::string_view::npos) return "a blank name";
  if (name.find_first_of(std::string_view("/\\:", 3)) != std::string_view::npos)
    return "a path, not a name";
  if (name.find("..") != std::string_view::npos) return "a path, not a name";
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return "a control character in the name";
  // Hidden files are the folder's own (and never listed as documents).
  if (name.front() == '.') return "a name that begins with \".\"";
  if (name.front() == ' ' || name.back() == ' ') return "blanks around the name";
  if (WithoutExtension(name).find_first_not_of(' ') == std::string::npos)
    return "a blank name before the extension";
  return {};
}

bool IsPlainDocumentName(std::string_view name) { return DocumentNameFault(name).empty(); }

void CheckDocumentName(std::string_view name) {
  const std::string fault = DocumentNameFault(name);
  if (!fault.empty()) {
    static const std::string& message = LastingAnsi("Nome de documento inválido: ");
    throw EMDOMetaNameError(message + "\"" + std::string(name) + "\" (" + fault + ")");
  }
}

EFOpenError MissingDocumentError(std::string_view name) {
  static const std::string& missing = LastingAnsi("Documento não encontrado: ");
  return EFOpenError(missing + std::string(name));
}

std::string WithoutExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

std::string ExtensionPrefix(std::string_view name) {
  return WithoutExtension(name) + "!";
}

std::string ReadMetaStream(TStream& stream) {
  const int64_t size = stream.Size() - stream.Position();
  if (size > kMaxMetaDocumentBytes) {
    throw EXMLError("document is larger than " + std::to_string(kMaxMetaDocumentBytes) + " bytes");
  }
  std::string bytes(static_cast<std::size_t>(std::max<int64_t>(size, 0)), '\0');
  stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

std::string EncodeMetaDocument(std::string_view text) {
  // A byte order mark or a wide encoding tells the bytes are the document's already.
  if (StartsWith(text, "\xEF\xBB\xBF") || IsWideXmlEncoded(text)) return std::string(text);
  const std::string encoding = DeclaredXmlEncoding(text);
  if (DeclaresUtf8(encoding)) {
    CheckUtf8Bytes(text, Utf8Claim(text));
    return std::string(text);
  }
  for (const char* single_byte : {"windows-1252", "cp1252", "iso-8859-1", "latin1", "iso8859-1",
                                  "us-ascii", "ascii"}) {
    if (encoding == single_byte) return std::string(text);
  }
  throw EXMLError("the encoding \"" + encoding +
                  "\" the document declares is not one it can be stored in (UTF-8, "
                  "Windows-1252, ISO-8859-1)");
}

void ParseMetaDocument(std::string_view bytes, TxpObjModelEx& model) {
  if (bytes.size() > static_cast<std::size_t>(kMaxMetaDocumentBytes)) {
    throw EXMLError("document is larger than " + std::to_string(kMaxMetaDocumentBytes) + " bytes");
  }
  if (DeclaresDocumentType(bytes)) throw EXMLError("document type declarations are not accepted");
  if (const std::string claim = Utf8Claim(bytes); !claim.empty()) CheckUtf8Bytes(bytes, claim);
  TMemoryStream stream;
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.SetPosition(0);
  model.LoadFromStream(stream);
  CheckTopLevel(model.Document());
  if (!IsWideXmlEncoded(bytes)) CheckMarkup(bytes);
  CheckTree(model.DocumentElement());
}

}  // namespace qel
