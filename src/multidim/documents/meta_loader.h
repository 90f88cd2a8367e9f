// TMDMetaLoader: how a universe reads its documents from a metadata storage (the program's
// "mdmeta" folder or the broker's methods). It hands each document to its reader by
// extension, keeps the column lists of source tables in the parsed-file cache, and answers
// the stored objects' headers. A failure while a document is read names the document:
// "Erro carregando <document>:<reason>", keeping the class of the reason; what was read
// before it stays.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/com.h"
#include "multidim/model/model_loader.h"
#include "multidim/storage/meta_storage.h"

namespace qel {

class TMDMetaLoader final : public TMDModelLoader {
 public:
  explicit TMDMetaLoader(ComPtr<IMDOMetaStorage> storage) : storage_(std::move(storage)) {}

  IMDOMetaStorage& Storage() const { return *storage_; }

  void LoadUniverse(TMDUniverse& universe, const std::string& file_name, bool merge) override;
  void LoadNamespace(TMDUniverse& universe, const std::string& file_name, bool merge) override;
  void LoadObject(TMDO& mdo, const std::string& file_name, bool merge) override;
  void LoadClass(TMDO& mdo, const std::string& file_name, bool merge) override;

  std::shared_ptr<const TFieldsList> FindColumns(const std::string& key) override;
  void KeepColumns(const std::string& key, std::shared_ptr<const TFieldsList> columns) override;
  std::vector<TMDObjectHeader> ReadHeaders(const std::string& kind) override;

 private:
  ComPtr<IMDOMetaStorage> storage_;
};

// A universe reading through storage (a new loader of its own).
void UseMetaStorage(TMDUniverse& universe, ComPtr<IMDOMetaStorage> storage);

}  // namespace qel
