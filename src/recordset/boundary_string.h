// The text that server-object operations hand back across a library boundary. Inside
// the system texts are std::string; an operation whose answer is a text fills an
// out-parameter IqelString** with a new counted reference, which the caller reads
// and releases. The text may hold zero bytes (a saved recordset), so its length
// travels with it. Everything here is inline: an extension library built from these
// headers alone can read and make such texts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "foundation/com.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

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

namespace boundary_string_detail {

// Freed blocks of short texts, kept by the thread that freed them for its next texts of
// the same size class: a result of many rows makes and frees one text per text field and
// row, and takes them from here instead of the heap. Bounded per thread; given back to
// the heap when the thread ends. Under the address sanitizer a kept block is poisoned, so
// that a text used after its last release is still reported.
inline constexpr std::size_t kTextBlockBytes[2] = {64, 256};
inline constexpr int kTextBlocksKept = 128;

#if defined(__SANITIZE_ADDRESS__)
inline void PoisonTextBlock(void* block, std::size_t bytes) { ASAN_POISON_MEMORY_REGION(block, bytes); }
inline void UnpoisonTextBlock(void* block, std::size_t bytes) { ASAN_UNPOISON_MEMORY_REGION(block, bytes); }
#else
inline void PoisonTextBlock(void*, std::size_t) {}
inline void UnpoisonTextBlock(void*, std::size_t) {}
#endif

struct TTextBlockShelf {
  void* blocks[2][kTextBlocksKept];
  int counts[2] = {0, 0};
  bool closed = false;

  ~TTextBlockShelf() {
    closed = true;
    for (int size_class = 0; size_class < 2; ++size_class) {
      while (counts[size_class] > 0) {
        void* block = blocks[size_class][--counts[size_class]];
        UnpoisonTextBlock(block, kTextBlockBytes[size_class]);
        ::operator delete(block);
      }
    }
  }
};

inline TTextBlockShelf& TextBlockShelf() {
  static thread_local TTextBlockShelf shelf;
  return shelf;
}

// The size class of a block of `bytes`, or -1 for blocks the heap serves alone.
inline int TextBlockClass(std::size_t bytes) {
  if (bytes <= kTextBlockBytes[0]) return 0;
  if (bytes <= kTextBlockBytes[1]) return 1;
  return -1;
}

inline void* TakeTextBlock(int size_class, std::size_t bytes) {
  if (size_class < 0) return ::operator new(bytes);
  TTextBlockShelf& shelf = TextBlockShelf();
  if (!shelf.closed && shelf.counts[size_class] > 0) {
    void* block = shelf.blocks[size_class][--shelf.counts[size_class]];
    UnpoisonTextBlock(block, kTextBlockBytes[size_class]);
    return block;
  }
  return ::operator new(kTextBlockBytes[size_class]);
}

inline void GiveTextBlock(int size_class, void* block) {
  if (size_class >= 0) {
    TTextBlockShelf& shelf = TextBlockShelf();
    if (!shelf.closed && shelf.counts[size_class] < kTextBlocksKept) {
      PoisonTextBlock(block, kTextBlockBytes[size_class]);
      shelf.blocks[size_class][shelf.counts[size_class]++] = block;
      return;
    }
  }
  ::operator delete(block);
}

}  // namespace boundary_string_detail

// The standard implementation: an immutable copy of a text, its bytes (and a zero byte)
// in the same block as the object, so that a text costs one block, taken from the
// thread's kept blocks when it is short.
class TqelString final : public IqelString {
 public:
  // A new text with one reference held by the answer.
  static IqelString* New(std::string_view text) {
    namespace detail = boundary_string_detail;
    const std::size_t bytes = sizeof(TqelString) + text.size() + 1;
    const int size_class = detail::TextBlockClass(bytes);
    void* block = detail::TakeTextBlock(size_class, bytes);
    auto* string = new (block) TqelString(static_cast<int32_t>(text.size()), size_class);
    char* chars = string->Chars();
    if (!text.empty()) std::memcpy(chars, text.data(), text.size());
    chars[text.size()] = '\0';
    return string;
  }

  TqelString(const TqelString&) = delete;
  TqelString& operator=(const TqelString&) = delete;

  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IqelString) {
      *object = static_cast<IqelString*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32_t Release() override {
    const int32_t left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
      const int size_class = size_class_;
      this->~TqelString();
      boundary_string_detail::GiveTextBlock(size_class, this);
    }
    return left;
  }
  const char* GetText() override { return Chars(); }
  int32_t GetLength() override { return length_; }

 private:
  TqelString(int32_t length, int size_class) : length_(length), size_class_(size_class) {}
  ~TqelString() = default;

  char* Chars() { return reinterpret_cast<char*>(this + 1); }

  std::atomic<int32_t> count_{1};
  const int32_t length_;
  const int size_class_;
};

// A new text with one reference held by the answer.
inline ComPtr<IqelString> MakeQelString(std::string_view text) {
  return ComPtr<IqelString>::Attach(TqelString::New(text));
}

// Fills an out-parameter: *result receives one counted reference (the callee does not
// look at what *result held; callers pass an empty holder, e.g. ComPtr::Receive()).
inline void PutQelString(std::string_view text, IqelString** result) {
  *result = MakeQelString(text).Detach();
}

// The bytes of a text, valid while the reference is held; empty for a null reference.
inline std::string_view ToStringView(IqelString* text) {
  const int32_t length = text ? text->GetLength() : 0;
  return length > 0 ? std::string_view(text->GetText(), static_cast<std::size_t>(length))
                    : std::string_view();
}

// The bytes of a text; empty for a null reference.
inline std::string ToStdString(IqelString* text) { return std::string(ToStringView(text)); }

// A text argument as the system sees it: a null pointer is an empty text.
inline std::string_view TextArg(const char* text) {
  return text ? std::string_view(text) : std::string_view();
}

}  // namespace qel
