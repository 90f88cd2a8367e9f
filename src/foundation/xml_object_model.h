// TxpObjModelEx: an XML document (pugixml underneath) with the name searches the loaders
// use and ownership of every node list it hands out, so that a loader walks a document
// without freeing lists: lists live until ClearLists or the model's end.
//
// Texts at this interface are the system's Windows-1252 strings; the tree holds UTF-8.
// Loading reads a byte order mark or the declared encoding; a file or stream without
// a declaration is UTF-8 (Windows-1252 when it is no valid UTF-8), text handed in as a
// string without one is Windows-1252. Saving always writes UTF-8.
// A load replaces the tree, but the replaced one is kept until the model goes, so nodes
// and lists handed out earlier never point into freed memory.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "foundation/byte_stream.h"
#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EXMLError, Exception);

class TxpObjModelEx {
 public:
  using NodeList = std::vector<pugi::xml_node>;

  TxpObjModelEx();

  bool IgnoreCase() const { return ignore_case_; }
  void SetIgnoreCase(bool ignore) { ignore_case_ = ignore; }
  bool FormattedOutput() const { return formatted_; }
  void SetFormattedOutput(bool formatted) { formatted_ = formatted; }

  // Raise EXMLError on malformed XML or a document without an element.
  void LoadFromText(std::string_view text);
  void LoadFromFile(const std::string& path);
  // From the stream's position to its end.
  void LoadFromStream(TStream& stream);
  // Raises EFOpenError/EWriteError when the file cannot be written.
  void SaveToFile(const std::string& path);
  void SaveToStream(TStream& stream);

  pugi::xml_document& Document() { return *document_; }
  pugi::xml_node DocumentElement() { return document_->document_element(); }

  // The children of element's first child element named name; when there is none, the
  // shared empty list (the same object every time).
  const NodeList& ElementsByName(pugi::xml_node element, std::string_view name);
  // The child elements of element named name (a new list, perhaps empty).
  const NodeList& ElementsByNameOrNil(pugi::xml_node element, std::string_view name);
  pugi::xml_node FirstElement(pugi::xml_node element, std::string_view name);
  void ClearLists();

  // Element names match exactly, or without ASCII case when the model ignores case;
  // "*" matches every element and "prefix:*" every element whose name before its colon
  // is prefix. Other node kinds never match. name is Windows-1252.
  bool NameMatches(pugi::xml_node node, std::string_view name) const;
  // The same with a name already in UTF-8, as the tree holds it.
  bool NameMatchesUtf8(pugi::xml_node node, std::string_view name) const;
  bool SameName(std::string_view a, std::string_view b) const;

 private:
  void LoadBytes(std::string_view bytes, bool ansi_by_default);
  std::string SaveBytes() const;

  std::unique_ptr<pugi::xml_document> document_;
  std::vector<std::unique_ptr<pugi::xml_document>> replaced_;
  std::deque<NodeList> lists_;
  const NodeList empty_list_;
  bool ignore_case_ = false;
  bool formatted_ = false;
};

}  // namespace qel
