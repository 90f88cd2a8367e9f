// TXMLNodes: IXMLNodes over the children of one element, as they were when the list was
// last pointed at it (GetChildNodes re-points it; AddNode and AddChild keep it current).
#pragma once

#include <memory>
#include <vector>

#include "foundation/xml_node.h"

namespace qel {

class TXMLNodes final : public RefCounted, public IXMLNodes {
 public:
  TXMLNodes(std::shared_ptr<TxpObjModelEx> model, pugi::xml_node parent);

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  ComPtr<IXMLNode> FindNode(const std::string& name) override;
  int32_t Count() override { return static_cast<int32_t>(nodes_.size()); }
  ComPtr<IXMLNode> Item(int32_t index) override;
  ComPtr<IXMLNode> AddNode(const std::string& name) override;

  // Points the list at parent's current children.
  void Repoint(pugi::xml_node parent);
  // Records a child appended to the parent by other means.
  void Appended(pugi::xml_node child);
  pugi::xml_node Parent() const { return parent_; }

 private:
  std::shared_ptr<TxpObjModelEx> model_;
  pugi::xml_node parent_;
  std::vector<pugi::xml_node> nodes_;
  ComPtr<TXMLNode> item_;  // the one wrapper Item hands out
};

}  // namespace qel
