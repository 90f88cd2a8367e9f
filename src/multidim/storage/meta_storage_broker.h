// TMDOMetaStorage: the storage of the broker-bound universe, which reads and writes its
// documents through the broker's "qelsystem.mdmeta.*" methods. Documents it fetched stay in
// its row cache (every answer row of a read, until the next Prefetch replaces them), so a
// universe asks the broker once per document. TDefaultCallProvider runs the calls as any
// client does; the HTTP gateway hands in a provider that runs them in-process.
#pragma once

#include <memory>
#include <string>

#include "multidim/storage/meta_storage.h"
#include "recordset/recordset.h"

namespace qel {

// Calls the method at the target address (empty: wherever the client finds the method's
// library). The parameters take the method's contract when this process knows it, else
// definitions of their own: by name, or "PARAM1", "PARAM2"... by position.
class TDefaultCallProvider final : public ICallProvider, public RefCounted {
 public:
  static ComPtr<ICallProvider> Create();

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  std::unique_ptr<TqelRecordset> Call(const std::string& method, const TStringArray& names,
                                      const std::vector<Variant>& values,
                                      const std::string& target) override;

 private:
  TDefaultCallProvider() = default;
};

// A read stream over one binary field of a recordset's current row; owns the recordset.
class TMetaStream final : public TStream {
 public:
  TMetaStream(std::unique_ptr<TqelRecordset> rows, std::string_view field);

  int64_t Read(void* buffer, int64_t count) override { return bytes_.Read(buffer, count); }
  int64_t Write(const void*, int64_t) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override { return bytes_.Seek(offset, origin); }
  int64_t Size() override { return bytes_.Size(); }
  void SetSize(int64_t) override;

 private:
  std::unique_ptr<TqelRecordset> rows_;
  TMemoryStream bytes_;
};

class TMDOMetaStorage final : public IMDOMetaStorage, public RefCounted {
 public:
  // Without a provider the storage makes a TDefaultCallProvider.
  static ComPtr<IMDOMetaStorage> Create(ComPtr<ICallProvider> provider = {});

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  TStringArray ListExtensions(const std::string& name) override;
  TMDOHeaderInfoArray ReadHeaders(const TStringArray& object_names,
                                  const TStringArray& element_names) override;
  // A failed prefetch leaves the row cache empty: later opens ask the broker again.
  void Prefetch(const TStringArray& names) override;
  // Null when the broker holds no document of that name.
  std::unique_ptr<TStream> Open(const std::string& name, TStringArray* extensions) override;
  void Save(const std::string& name, TStream& stream) override;
  // The broker keeps its documents: nothing is removed.
  void Delete(const std::string& name) override;
  void SetTarget(const std::string& target) override { target_ = target; }
  std::string GetTarget() override { return target_; }

  // Rows kept from earlier reads (for tests).
  int32_t CachedRows() const { return row_cache_->GetRecordCount(); }

 private:
  explicit TMDOMetaStorage(ComPtr<ICallProvider> provider);
  std::unique_ptr<TqelRecordset> Call(const std::string& method, const TStringArray& names,
                                      const std::vector<Variant>& values);

  std::unique_ptr<TqelRecordset> row_cache_;
  std::string target_;
  ComPtr<ICallProvider> provider_;
};

}  // namespace qel
