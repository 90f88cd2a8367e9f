// The text that server-object operations hand back across a library boundary. Inside
// the system texts are std::string; an operation whose answer is a text fills an
// out-parameter IqelString** with a new counted reference, which the caller reads
// and releases. The text may hold zero bytes (a saved recordset), so its length
// travels with it. Everything here is inline: an extension library built from these
// headers alone can read and make such texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/com.h"

namespace qel {

inline constexpr TGUID IID_IqelString{
    0xDB369FFB, 0xC429, 0x4669, {0x82, 0x15, 0x11, 0xCA, 0x42, 0x3E, 0x03, 0xF4}};

class IqelString : public IUnknown {
 public:
  // Slot 3: the bytes, followed by a zero byte; never null.
  virtual const char* GetText() = 0;
  // Slot 4: the number of bytes, without the terminating zero.
  virtual int32_t GetLength() = 0;

 protected:
  ~IqelString() = default;
};

// The standard implementation: an immutable copy of a std::string.
class TqelString final : public RefCounted, public IqelString {
 public:
  explicit TqelString(std::string_view text) : text_(text) {}

  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IqelString) {
      *object = static_cast<IqelString*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }
  const char* GetText() override { return text_.c_str(); }
  int32_t GetLength() override { return static_cast<int32_t>(text_.size()); }

 private:
  std::string text_;
};

// A new text with one reference held by the answer.
inline ComPtr<IqelString> MakeQelString(std::string_view text) {
  return ComPtr<IqelString>(new TqelString(text));
}

// Fills an out-parameter: *result receives one counted reference (the callee does not
// look at what *result held; callers pass an empty holder, e.g. ComPtr::Receive()).
inline void PutQelString(std::string_view text, IqelString** result) {
  *result = MakeQelString(text).Detach();
}

// The bytes of a text; empty for a null reference.
inline std::string ToStdString(IqelString* text) {
  if (!text) return {};
  const int32_t length = text->GetLength();
  return length > 0 ? std::string(text->GetText(), static_cast<std::size_t>(length))
                    : std::string();
}

// A text argument as the system sees it: a null pointer is an empty text.
inline std::string_view TextArg(const char* text) {
  return text ? std::string_view(text) : std::string_view();
}

}  // namespace qel
