/*
 * Keeps a copied list of one element's child handles and searches or indexes that copy. Repoint
 * rebuilds it, while AddNode and Appended extend it after the tree has grown. Changes made to the
 * tree by another route stay unseen until the next Repoint.
 */
#include "foundation/xml_nodes.h"

#include "foundation/ansi.h"

namespace qel {

TXMLNodes::TXMLNodes(std::shared_ptr<TxpObjModelEx> model, pugi::xml_node parent)
    : model_(std::move(model)) {
  Repoint(parent);
}

HRESULT TXMLNodes::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown) {
    *object = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

void TXMLNodes::Repoint(pugi::xml_node parent) {
  parent_ = parent;
  nodes_.clear();
  // Text children are listed too, so they count in Count and take up an index, although Item
  // refuses them.
  for (pugi::xml_node child : parent.children()) nodes_.push_back(child);
}

void TXMLNodes::Appended(pugi::xml_node child) {
  nodes_.push_back(child);
}

ComPtr<IXMLNode> TXMLNodes::FindNode(const std::string& name) {
  const std::string utf8 = AnsiToUtf8(name);
  for (pugi::xml_node node : nodes_) {
    if (model_->NameMatchesUtf8(node, utf8)) return ComPtr<IXMLNode>(new TXMLNode(model_, node));
  }
  return {};
}

ComPtr<IXMLNode> TXMLNodes::Item(int32_t index) {
  if (index < 0 || index >= Count()) {
    throw EXMLError("List index out of bounds (" + std::to_string(index) + ")");
  }
  const pugi::xml_node node = nodes_[static_cast<std::size_t>(index)];
  if (node.type() != pugi::node_element) {
    throw EXMLError("XML node " + std::to_string(index) + " is not an element");
  }
  // Reusing the wrapper means a caller who needs two elements at once should get them from
  // FindNode, which makes a new one each time.
  if (item_) {
    item_->Repoint(node);
  } else {
    item_ = ComPtr<TXMLNode>(new TXMLNode(model_, node));
  }
  return ComPtr<IXMLNode>(item_.Get());
}

ComPtr<IXMLNode> TXMLNodes::AddNode(const std::string& name) {
  const std::string utf8 = AnsiToUtf8(name);
  CheckXMLName(utf8);
  const pugi::xml_node child = parent_.append_child(utf8.c_str());
  nodes_.push_back(child);
  return ComPtr<IXMLNode>(new TXMLNode(model_, child));
}

}  // namespace qel
