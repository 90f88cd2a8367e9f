// The reading rules every universe document follows: attribute values as the system's
// text (absent reads empty), the "list X" of an element (the element children of its first
// direct child named X; text, whitespace and comments in between are no members), the
// "element X" of an element, numbers with a default, the forced-join words, and the
// splitting of "alias$name" texts into alias, name and document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace qel {

using TElementList = std::vector<pugi::xml_node>;

// The attribute's value (UTF-8 in the tree) as Windows-1252 text; empty when absent.
std::string Attr(const pugi::xml_node& element, const char* name);
bool HasAttr(const pugi::xml_node& element, const char* name);
// A 32-bit integer (decimal, or hexadecimal after "$"); the default for anything else.
int32_t NumberAttr(const pugi::xml_node& element, const char* name, int32_t default_value);
// Exactly the text "true".
bool TrueAttr(const pugi::xml_node& element, const char* name);

// The element children of element's first direct child element named name (exact).
TElementList ListOf(const pugi::xml_node& element, const char* name);
// The direct child elements named name (exact), in order.
TElementList ChildrenNamed(const pugi::xml_node& element, const char* name);
// The element children, in order.
TElementList ElementChildren(const pugi::xml_node& element);

// "always" 1, "connect" 2, anything else 0 (case ignored).
uint8_t ForcedOf(const std::string& text);
// An empty operator is "=".
inline std::string OperatorOr(const std::string& text) { return text.empty() ? "=" : text; }

// "A$B": alias A, name B, document B; "A$$C": alias A, name A, document C; "T": no alias,
// name and document T.
struct TSplitName {
  std::string Alias;
  std::string Name;
  std::string Document;
};
TSplitName SplitObjectName(const std::string& text);

// The element's name and, when it has one, its name attribute, for error messages:
// "attribute name=\"quantity\"".
std::string DescribeElement(const pugi::xml_node& element);

}  // namespace qel
