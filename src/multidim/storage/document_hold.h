// TDocumentHold: a universe document as the loaders read it. The parsed document is kept in
// the parsed-file cache under "xml." + name and the names of its extension documents under
// the list prefix + name ("uext." for universe and namespace documents, "mext." for MDO
// and class documents); the first loader of a name in the process opens it through its
// storage and parses it, later ones reuse both without asking the storage again.
//
// The hold keeps both cache entries, taken always in that order, from construction to
// destruction, so one loader at a time walks a document (the node lists the model hands
// out are not shared between threads); the destructor clears those lists and hands the
// entries back. A document the storage does not have, or one that breaks the document
// rules, raises with the message "Erro carregando <name>:<reason>" (the class name the
// reason carried is kept) and leaves nothing in the cache.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/xml_object_model.h"
#include "multidim/storage/meta_storage.h"
#include "multidim/storage/parsed_file_cache.h"

namespace qel {

class TDocumentHold {
 public:
  // open_name, when given, is the document the storage opens for name (a class file's
  // "doc/class.mdc" is kept under its own name but read from "doc.mdc").
  TDocumentHold(IMDOMetaStorage& storage, const std::string& name, std::string_view list_prefix,
                const std::string& open_name = {});
  ~TDocumentHold();
  TDocumentHold(const TDocumentHold&) = delete;
  TDocumentHold& operator=(const TDocumentHold&) = delete;

  TxpObjModelEx& Document() const { return *document_; }
  const TStringArray& Extensions() const { return *extensions_; }

 private:
  void Load(IMDOMetaStorage& storage, const std::string& name);

  TCacheHold document_hold_;
  TCacheHold list_hold_;
  std::shared_ptr<TxpObjModelEx> document_;
  std::shared_ptr<TStringArray> extensions_;
};

}  // namespace qel
