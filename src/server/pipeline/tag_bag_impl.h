// A plain tag bag that is also a reference-counted IqelTagBag, for the places that hand a
// bag of their own to others through the interface (tags loaded from a file by an output,
// a copy of a request's tags for its session). It frees itself at its last Release, so it
// is made with new and held by ComPtr from the start.
#pragma once

#include <cstdint>

#include "foundation/com.h"
#include "recordset/tag_bag.h"
#include "server/pipeline/tag_bag_interface.h"

namespace qel {

class TqelTagBagImpl final : public TqelTagBag, public RefCounted, public IqelTagBag {
 public:
  TqelTagBagImpl() = default;
  explicit TqelTagBagImpl(const TqelTagBag& source) { Assign(source); }

  using TqelTagBag::GetTag;
  using TqelTagBag::SetTag;

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  void SetTag(const char* name, const char* value) override;
  void GetTag(const char* name, IqelString** value) override;
  int32_t GetTagCount() override { return GetCount(); }
  // Raises the bag's index error outside 0 .. count - 1.
  void GetTagName(int32_t index, IqelString** name) override;
};

}  // namespace qel
