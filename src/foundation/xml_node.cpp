/*
 * Carries out the node operations on a pugixml tree, once for plain nodes and once for documents.
 * Names and texts arrive as Windows-1252, are converted to UTF-8 for the tree and are converted
 * back on reading. A wrapper caches one child list, and each method that appends a child must also
 * tell that list. New element and attribute names pass CheckXMLName before the tree is touched, so
 * a refused name changes nothing.
 */
#include "foundation/xml_node.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "foundation/ansi.h"
#include "foundation/xml_document.h"
#include "foundation/xml_nodes.h"

namespace qel {

namespace {

// Fifteen significant digits hide binary rounding, so 0.1 + 0.2 is written as 0.3; to_chars writes
// a point whatever the locale.
std::string NumberText(double value) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
  return std::string(buffer, result.ptr);
}

// A date-time (days since 1899-12-30) as "yyyy-mm-ddThh:nn:ss", with ".zzz" when it
// carries milliseconds.
std::string DateText(double days) {
  using namespace std::chrono;
  int64_t day = static_cast<int64_t>(std::floor(days));
  int64_t ms = std::llround((days - static_cast<double>(day)) * 86400000.0);
  // Rounding can fill up the day: 1.999999999 leaves 86399999.9 ms, which rounds to 86400000 and
  // must become midnight of day 2 instead of hour 24.
  if (ms >= 86400000) {
    ++day;
    ms -= 86400000;
  }
  // 25569 is the day number of 1970-01-01, where sys_days starts, so 25569.5 gives
  // 1970-01-01T12:00:00.
  const year_month_day date{sys_days{} + std::chrono::days{day - 25569}};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(ms / 3600000),
                int(ms / 60000 % 60), int(ms / 1000 % 60));
  std::string text = buffer;
  if (ms % 1000 != 0) {
    std::snprintf(buffer, sizeof buffer, ".%03d", int(ms % 1000));
    text += buffer;
  }
  return text;
}

std::string VariantText(const Variant& value) {
  if (value.IsString()) return value.AsString();
  switch (value.Type()) {
    case VarType::kEmpty:
    case VarType::kNull:
      return {};
    case VarType::kBoolean:
      return value.AsBool() ? "True" : "False";
    case VarType::kDate:
      return DateText(value.AsDouble());
    default:
      break;
  }
  // What is left is numeric; integers keep all their digits here, which a 15-digit double could
  // not promise.
  return value.IsInteger() ? std::to_string(value.AsInt64()) : NumberText(value.AsDouble());
}

bool IsTextNode(pugi::xml_node node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

}  // namespace

void CheckXMLName(const std::string& name) {
  static constexpr std::string_view kForbidden = "<>&\"'=/!?;,()[]{}|\\`^%$#@+*~ ";
  // Digits, '-' and '.' are refused just in first place: "2a" fails while "a2" passes. A colon is
  // allowed for prefixed names, and so are the bytes of non-ASCII UTF-8 characters.
  bool valid = !name.empty() && name.find_first_of("0123456789-.") != 0;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || kForbidden.find(c) != std::string_view::npos) {
      valid = false;
    }
  }
  if (!valid) throw EXMLError("Invalid XML name \"" + Utf8ToAnsi(name) + "\"");
}

template <typename Interface>
TXMLNodeImpl<Interface>::TXMLNodeImpl(std::shared_ptr<TxpObjModelEx> model, pugi::xml_node node)
    : model_(std::move(model)), node_(node) {}

// Defaulted here because the header only forward-declares TXMLNodes, which children_ holds.
template <typename Interface>
TXMLNodeImpl<Interface>::~TXMLNodeImpl() = default;

template <typename Interface>
HRESULT TXMLNodeImpl<Interface>::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown) {
    *object = static_cast<IUnknown*>(static_cast<Interface*>(this));
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

template <typename Interface>
pugi::xml_attribute TXMLNodeImpl<Interface>::FindAttribute(const std::string& utf8_name) {
  for (pugi::xml_attribute attribute : node_.attributes()) {
    if (model_->SameName(attribute.name(), utf8_name)) return attribute;
  }
  // The null attribute reads as empty text, which is how GetAttribute answers for an absent name.
  return {};
}

template <typename Interface>
Variant TXMLNodeImpl<Interface>::GetAttribute(const std::string& name) {
  return Variant(Utf8ToAnsi(FindAttribute(AnsiToUtf8(name)).value()));
}

template <typename Interface>
void TXMLNodeImpl<Interface>::SetAttribute(const std::string& name, const Variant& value) {
  const std::string utf8 = AnsiToUtf8(name);
  CheckXMLName(utf8);
  // Searching with the model's case rule first avoids a second attribute: when case is ignored,
  // setting "ID" on an element with "id" changes that one and keeps its spelling.
  pugi::xml_attribute attribute = FindAttribute(utf8);
  if (!attribute) attribute = node_.append_attribute(utf8.c_str());
  attribute.set_value(AnsiToUtf8(VariantText(value)).c_str());
}

template <typename Interface>
ComPtr<IXMLNodes> TXMLNodeImpl<Interface>::GetChildNodes() {
  if (children_) {
    children_->Repoint(node_);
  } else {
    children_ = ComPtr<TXMLNodes>(new TXMLNodes(model_, node_));
  }
  return ComPtr<IXMLNodes>(children_.Get());
}

template <typename Interface>
ComPtr<IXMLNode> TXMLNodeImpl<Interface>::AddChild(const std::string& name) {
  const std::string utf8 = AnsiToUtf8(name);
  CheckXMLName(utf8);
  const pugi::xml_node child = node_.append_child(utf8.c_str());
  // Repoint moves a node without moving its list, so the list may still describe a former element;
  // adding the child then would put it under the wrong parent.
  if (children_ && children_->Parent() == node_) children_->Appended(child);
  return ComPtr<IXMLNode>(new TXMLNode(model_, child));
}

template <typename Interface>
ComPtr<IXMLNode> TXMLNodeImpl<Interface>::FindNode(const std::string& name) {
  const std::string utf8 = AnsiToUtf8(name);
  for (pugi::xml_node child : node_.children()) {
    if (model_->NameMatchesUtf8(child, utf8)) return ComPtr<IXMLNode>(new TXMLNode(model_, child));
  }
  return {};
}

template <typename Interface>
std::string TXMLNodeImpl<Interface>::GetText() {
  std::string text;
  bool first = true;
  for (pugi::xml_node child : node_.children()) {
    if (!IsTextNode(child)) continue;
    // The flag, not the emptiness of the text so far, decides on the blank: an empty text child
    // followed by "b" gives " b".
    if (!first) text += ' ';
    text += child.value();
    first = false;
  }
  return Utf8ToAnsi(text);
}

template <typename Interface>
void TXMLNodeImpl<Interface>::AddText(const std::string& text) {
  // Each call makes a text node of its own, so adding "a" and then "b" reads back as "a b".
  pugi::xml_node child = node_.append_child(pugi::node_pcdata);
  child.set_value(AnsiToUtf8(text).c_str());
  if (children_ && children_->Parent() == node_) children_->Appended(child);
}

template <typename Interface>
std::string TXMLNodeImpl<Interface>::GetNodeName() {
  return Utf8ToAnsi(node_.name());
}

template <typename Interface>
void TXMLNodeImpl<Interface>::SetNodeName(const std::string& name) {
  const std::string utf8 = AnsiToUtf8(name);
  CheckXMLName(utf8);
  node_.set_name(utf8.c_str());
}

// The member bodies are in this source file, so each interface the template serves needs its
// instantiation here for other files to link.
template class TXMLNodeImpl<IXMLNode>;
template class TXMLNodeImpl<IXMLDocument>;

}  // namespace qel
