/*
 * Presents a parsed model as a document that is also its own root node. Loading goes through the
 * model first and then moves the wrapper to the new root, while saving turns stream errors into a
 * false result. NewXMLDocument loads a model before wrapping it, because the constructor takes the
 * root element at once.
 */
#include "foundation/xml_document.h"

#include "foundation/xml_nodes.h"

namespace qel {

namespace {

constexpr std::string_view kEmptyDocument = "<?xml version=\"1.0\"?><root/>";

}  // namespace

TXMLDocument::TXMLDocument(std::shared_ptr<TxpObjModelEx> model)
    : TXMLNodeImpl<IXMLDocument>(model, model->DocumentElement()) {}

ComPtr<TXMLDocument> TXMLDocument::Over(TxpObjModelEx& model) {
  // An aliasing pointer with no owner: shared, never freed by the wrappers.
  return ComPtr<TXMLDocument>(
      new TXMLDocument(std::shared_ptr<TxpObjModelEx>(std::shared_ptr<void>(), &model)));
}

void TXMLDocument::DocumentLoaded() {
  // The model keeps the replaced tree, so without this step the document would go on reading and
  // changing the old root with no error.
  Repoint(model_->DocumentElement());
  if (children_) children_->Repoint(node_);
}

ComPtr<IXMLNode> TXMLDocument::GetDocumentElement() {
  return ComPtr<IXMLNode>(new TXMLNode(model_, model_->DocumentElement()));
}

bool TXMLDocument::SaveToFile(const std::string& file_name) {
  try {
    model_->SaveToFile(file_name);
    return true;
  } catch (const EStreamError&) {
    return false;
  }
}

void TXMLDocument::LoadFromFile(const std::string& file_name) {
  model_->LoadFromFile(file_name);
  // A failed load throws before this line, which leaves model and wrapper together on the old
  // tree.
  DocumentLoaded();
}

bool TXMLDocument::SaveToStream(TStream& stream) {
  try {
    model_->SaveToStream(stream);
    return true;
  } catch (const EStreamError&) {
    return false;
  }
}

void TXMLDocument::LoadFromStream(TStream& stream) {
  model_->LoadFromStream(stream);
  DocumentLoaded();
}

ComPtr<IXMLDocument> NewXMLDocument(std::string_view text, bool formatted) {
  auto model = std::make_shared<TxpObjModelEx>();
  model->SetIgnoreCase(true);
  model->SetFormattedOutput(formatted);
  // An empty text would be refused for want of a root element.
  model->LoadFromText(text.empty() ? kEmptyDocument : text);
  return ComPtr<IXMLDocument>(new TXMLDocument(std::move(model)));
}

}  // namespace qel
