/*
 * Turns a list of values into a reference-counted object that an expression can carry like a
 * number or a text. NewSet hands the list over to the object, and VarToSet asks a value's
 * interface for ISet to get it back. Contains works on a table of the members' texts, while
 * GetItem reads the list itself.
 */
#include "recordset/expr_set.h"

#include <algorithm>
#include <memory>

#include "foundation/exception.h"
#include "foundation/hash_list.h"
#include "recordset/variant_convert.h"

namespace qel {
namespace {

class TSetImpl final : public ISet, public RefCounted {
 public:
  explicit TSetImpl(std::vector<Variant> members) : members_(std::move(members)) {}

  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    if (iid == IID_ISet || iid == IID_IUnknown) {
      AddRef();
      *object = static_cast<ISet*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  bool Contains(const std::string& text) override {
    if (!hash_) {
      auto hash = std::make_unique<THashList>(std::max<int32_t>(GetCount(), 50));
      for (const Variant& member : members_) hash->AddKey(VarToText(member));
      // Stored only once filled: if a duplicate raises in the loop, hash_ stays empty and the next
      // test raises again.
      hash_ = std::move(hash);
    }
    return hash_->Contains(text);
  }
  int32_t GetCount() override { return static_cast<int32_t>(members_.size()); }
  Variant GetItem(int32_t index) override {
    if (index < 0 || index >= GetCount()) throw Exception("List index out of bounds");
    return members_[static_cast<size_t>(index)];
  }

 private:
  std::vector<Variant> members_;
  std::unique_ptr<THashList> hash_;
};

}  // namespace

ComPtr<ISet> NewSet(std::vector<Variant> members) {
  return ComPtr<ISet>(new TSetImpl(std::move(members)));
}

ComPtr<ISet> VarToSet(const Variant& value) {
  return QueryAs<ISet>(value.AsInterface(), IID_ISet);
}

}  // namespace qel
