#include "multidim/storage/meta_document.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/byte_stream.h"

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

}  // namespace

bool IsPlainDocumentName(std::string_view name) {
  if (name.empty() || name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos)
    return false;
  return name.find("..") == std::string_view::npos && name != ".";
}

void CheckDocumentName(std::string_view name) {
  if (!IsPlainDocumentName(name)) {
    static const std::string message = Ansi("Nome de documento inválido: ");
    throw EMDOMetaNameError(message + std::string(name));
  }
}

EFOpenError MissingDocumentError(std::string_view name) {
  static const std::string missing = Ansi("Documento não encontrado: ");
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

void ParseMetaDocument(std::string_view bytes, TxpObjModelEx& model) {
  if (bytes.size() > static_cast<std::size_t>(kMaxMetaDocumentBytes)) {
    throw EXMLError("document is larger than " + std::to_string(kMaxMetaDocumentBytes) + " bytes");
  }
  if (DeclaresDocumentType(bytes)) throw EXMLError("document type declarations are not accepted");
  TMemoryStream stream;
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.SetPosition(0);
  model.LoadFromStream(stream);
  CheckTree(model.DocumentElement());
}

}  // namespace qel
