#include "multidim/storage/document_hold.h"

#include "multidim/storage/meta_document.h"

namespace qel {

TDocumentHold::TDocumentHold(IMDOMetaStorage& storage, const std::string& name,
                             std::string_view list_prefix, const std::string& open_name)
    : document_hold_("xml." + name), list_hold_(std::string(list_prefix) + name) {
  document_ = document_hold_.As<TxpObjModelEx>();
  extensions_ = list_hold_.As<TStringArray>();
  if (!extensions_) extensions_ = std::make_shared<TStringArray>();
  if (document_) return;
  try {
    Load(storage, open_name.empty() ? name : open_name);
  } catch (const Exception& error) {
    throw Exception("Erro carregando " + name + ":" + error.what(), error.ClassName());
  } catch (const std::exception& error) {
    throw Exception("Erro carregando " + name + ":" + error.what());
  }
}

void TDocumentHold::Load(IMDOMetaStorage& storage, const std::string& name) {
  TStringArray extensions;
  const std::unique_ptr<TStream> stream = storage.Open(name, &extensions);
  if (!stream) throw MissingDocumentError(name);
  auto document = std::make_shared<TxpObjModelEx>();
  ParseMetaDocument(ReadMetaStream(*stream), *document);
  document_ = document;
  *extensions_ = std::move(extensions);
  document_hold_.Keep(document_);
  list_hold_.Keep(extensions_);
}

TDocumentHold::~TDocumentHold() {
  if (document_) document_->ClearLists();
  list_hold_.Put();
  document_hold_.Put();
}

}  // namespace qel
