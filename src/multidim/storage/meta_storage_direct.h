// TMDOMetaStorageDirect: the read-only storage over the folder "mdmeta" beside the program,
// used by the universe the data pool keeps per data source. Names are matched without
// regard to case, as the system's file names are, and must be plain names inside the
// folder. The storage documents "kpigroups" and "kpis" are never read from the folder:
// they open as empty streams, which the universe loaders skip.
#pragma once

#include <memory>
#include <string>

#include "multidim/storage/meta_storage.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EMDOMetaStorageError, Exception);

class TMDOMetaStorageDirect final : public IMDOMetaStorage, public RefCounted {
 public:
  static ComPtr<IMDOMetaStorage> Create();
  // Over another folder (ending in "/"), for tools and tests.
  static ComPtr<IMDOMetaStorage> CreateOn(std::string folder);

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  TStringArray ListExtensions(const std::string& name) override;
  TMDOHeaderInfoArray ReadHeaders(const TStringArray& object_names,
                                  const TStringArray& element_names) override;
  void Prefetch(const TStringArray& names) override;
  // Raises EFOpenError when the folder holds no such document, EMDOMetaNameError for a
  // name that is not plain.
  std::unique_ptr<TStream> Open(const std::string& name, TStringArray* extensions) override;
  void Save(const std::string& name, TStream& stream) override;
  void Delete(const std::string& name) override;
  void SetTarget(const std::string& target) override;
  std::string GetTarget() override;

 private:
  explicit TMDOMetaStorageDirect(std::string folder) : folder_(std::move(folder)) {}

  std::string folder_;
};

// The program's "mdmeta" folder, ending in "/".
std::string MetaFolderPath();

}  // namespace qel
