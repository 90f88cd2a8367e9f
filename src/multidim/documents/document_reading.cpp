// Reading rules of the universe documents; see document_reading.h.
#include "multidim/documents/document_reading.h"

#include <cstring>

#include "foundation/ansi.h"
#include "multidim/model/model_text.h"
#include "platform/ini_file.h"

namespace qel {

std::string Attr(const pugi::xml_node& element, const char* name) {
  return DecodeUTF8ToAnsi(element.attribute(name).value());
}

bool HasAttr(const pugi::xml_node& element, const char* name) {
  return static_cast<bool>(element.attribute(name));
}

int32_t NumberAttr(const pugi::xml_node& element, const char* name, int32_t default_value) {
  return platform::StrToIntDef(element.attribute(name).value(), default_value);
}

bool TrueAttr(const pugi::xml_node& element, const char* name) {
  return std::strcmp(element.attribute(name).value(), "true") == 0;
}

TElementList ListOf(const pugi::xml_node& element, const char* name) {
  return ElementChildren(element.child(name));
}

TElementList ChildrenNamed(const pugi::xml_node& element, const char* name) {
  TElementList list;
  for (pugi::xml_node child : element.children(name)) list.push_back(child);
  return list;
}

TElementList ElementChildren(const pugi::xml_node& element) {
  TElementList list;
  for (pugi::xml_node child : element.children()) {
    if (child.type() == pugi::node_element) list.push_back(child);
  }
  return list;
}

uint8_t ForcedOf(const std::string& text) {
  if (SameName(text, "always")) return 1;
  if (SameName(text, "connect")) return 2;
  return 0;
}

TSplitName SplitObjectName(const std::string& text) {
  TSplitName split;
  SplitFullName(text, split.Name, split.Alias, split.Document);
  return split;
}

std::string DescribeElement(const pugi::xml_node& element) {
  std::string text = DecodeUTF8ToAnsi(element.name());
  if (element.attribute("name")) text += " name=\"" + Attr(element, "name") + "\"";
  return text;
}

}  // namespace qel
