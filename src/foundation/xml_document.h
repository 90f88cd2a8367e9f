// TXMLDocument: IXMLDocument over a model that it shares (and so keeps alive) or merely
// uses. As a node it stands for the model's document element.
#pragma once

#include <memory>

#include "foundation/xml_node.h"

namespace qel {

class TXMLDocument final : public TXMLNodeImpl<IXMLDocument> {
 public:
  explicit TXMLDocument(std::shared_ptr<TxpObjModelEx> model);
  // A document over a model owned elsewhere, which must outlive every wrapper.
  static ComPtr<TXMLDocument> Over(TxpObjModelEx& model);

  ComPtr<IXMLNode> GetDocumentElement() override;
  TxpObjModelEx& ObjectModel() override { return *model_; }
  bool SaveToFile(const std::string& file_name) override;
  void LoadFromFile(const std::string& file_name) override;
  bool SaveToStream(TStream& stream) override;
  void LoadFromStream(TStream& stream) override;
  bool GetFlag() override { return flag_; }
  void SetFlag(bool value) override { flag_ = value; }

 private:
  void DocumentLoaded();

  bool flag_ = false;
};

}  // namespace qel
