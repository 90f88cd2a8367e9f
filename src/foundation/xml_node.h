// TXMLNode: IXMLNode over one node of a model's tree. The node is not owned; the model
// is shared so that it outlives every wrapper. The implementation is written once for
// IXMLNode and once for IXMLDocument, which begins with the same operations.
#pragma once

#include <memory>

#include "foundation/xml_dom.h"

namespace qel {

class TXMLNodes;

template <typename Interface>
class TXMLNodeImpl : public RefCounted, public Interface {
 public:
  TXMLNodeImpl(std::shared_ptr<TxpObjModelEx> model, pugi::xml_node node);
  ~TXMLNodeImpl() override;

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  Variant GetAttribute(const std::string& name) override;
  void SetAttribute(const std::string& name, const Variant& value) override;
  ComPtr<IXMLNodes> GetChildNodes() override;
  ComPtr<IXMLNode> AddChild(const std::string& name) override;
  ComPtr<IXMLNode> FindNode(const std::string& name) override;
  std::string GetText() override;
  void AddText(const std::string& text) override;
  std::string GetNodeName() override;
  void SetNodeName(const std::string& name) override;

  void Repoint(pugi::xml_node node) { node_ = node; }
  pugi::xml_node Node() const { return node_; }

 protected:
  pugi::xml_attribute FindAttribute(const std::string& utf8_name);

  std::shared_ptr<TxpObjModelEx> model_;
  pugi::xml_node node_;
  ComPtr<TXMLNodes> children_;  // made on first GetChildNodes
};

using TXMLNode = TXMLNodeImpl<IXMLNode>;

// Raises EXMLError unless name (UTF-8) can name an element or attribute.
void CheckXMLName(const std::string& name);

}  // namespace qel
