// Reference-counted interfaces with 128-bit identifiers, the way the system's server
// objects, extension libraries and component objects meet. An interface is an abstract
// class whose first three operations are QueryInterface, AddRef and Release; ComPtr holds
// one reference. Only plain types, zero-terminated texts and interface pointers cross a
// library boundary.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qel {

struct TGUID {
  uint32_t d1 = 0;
  uint16_t d2 = 0;
  uint16_t d3 = 0;
  uint8_t d4[8] = {};

  // "{64564541-5309-11D2-A6AD-00C0DF46C8B4}"; braces optional. Raises Exception on bad text.
  static TGUID Parse(std::string_view text);
  std::string ToString() const;
  constexpr bool IsNull() const { return *this == TGUID{}; }
  // Inline, so that extension libraries built from these headers alone can compare.
  friend constexpr bool operator==(const TGUID& a, const TGUID& b) {
    if (a.d1 != b.d1 || a.d2 != b.d2 || a.d3 != b.d3) return false;
    for (int i = 0; i < 8; ++i) {
      if (a.d4[i] != b.d4[i]) return false;
    }
    return true;
  }
};
static_assert(sizeof(TGUID) == 16);

using HRESULT = int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);

class IUnknown {
 public:
  virtual HRESULT QueryInterface(const TGUID& iid, void** object) = 0;
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

 protected:
  ~IUnknown() = default;  // freed through Release only
};

inline constexpr TGUID IID_IUnknown{
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Holds one reference. Attach() adopts a reference already counted (an out parameter).
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~ComPtr() { Reset(); }
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }

  static ComPtr Attach(T* p) {
    ComPtr result;
    result.p_ = p;
    return result;
  }
  T* Detach() { return std::exchange(p_, nullptr); }
  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** Receive() {
    Reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

// Asks an object for another of its interfaces; empty when it has none.
template <typename To, typename From>
ComPtr<To> QueryAs(From* object, const TGUID& iid) {
  void* result = nullptr;
  if (object && object->QueryInterface(iid, &result) == S_OK) {
    return ComPtr<To>::Attach(static_cast<To*>(result));
  }
  return {};
}

// Atomic reference count for implementations; a class derives from it and from its
// interfaces, and forwards AddRef/Release here.
class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;
  virtual ~RefCounted() = default;

  int32_t AddRefImpl() { return ++count_; }
  int32_t ReleaseImpl() {
    const int32_t left = --count_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<int32_t> count_{0};
};

}  // namespace qel
