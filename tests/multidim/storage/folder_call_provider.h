// A call provider that answers the broker storage's calls from a folder in this process, as
// the broker's "qelsystem.mdmeta.*" methods answer them, so that the storage's own logic is
// tested over real files without a broker; the calls it got are listed.
#pragma once

#include <string>
#include <vector>

#include "multidim/storage/meta_folder.h"
#include "multidim/storage/meta_rows.h"
#include "multidim/storage/meta_storage.h"

namespace qel::test {

// Answers the storage's calls from a folder in this process, as the broker's methods do.
class FolderCallProvider final : public ICallProvider, public RefCounted {
 public:
  explicit FolderCallProvider(std::string folder) : folder_(std::move(folder)) {}
  HRESULT QueryInterface(const TGUID&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  std::unique_ptr<TqelRecordset> Call(const std::string& method, const TStringArray& names,
                                      const std::vector<Variant>& values,
                                      const std::string& target) override {
    calls.push_back(method + "@" + target);
    const TMDOMetaFolder folder(folder_);
    const auto text = [&](std::size_t i) { return values.at(i).AsString(); };
    if (method == kMdmetaRead) {
      auto rows = NewMetaDocumentRows();
      folder.Read(names.front().empty() ? TStringArray{text(0)} : StringArrayOf(text(0)), *rows);
      return rows;
    }
    if (method == kMdmetaReadHeader) {
      auto rows = NewMetaHeaderRows();
      folder.ReadHeaders(StringArrayOf(text(0)), StringArrayOf(text(1)), *rows);
      return rows;
    }
    if (method == kMdmetaListExtensions) {
      auto rows = NewMetaNameRows();
      for (const std::string& name : folder.ListExtensions(text(0)))
        rows->AppendValues({Variant(name)});
      return rows;
    }
    folder.Write(text(0), text(1));
    return NewMetaNameRows();
  }

  std::vector<std::string> calls;

 private:
  std::string folder_;
};

}  // namespace qel::test
