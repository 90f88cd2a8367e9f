// A stand-in for the outside component library: the object it makes from a file is a
// text object holding the file's contents, for the class FAKE_TEXT_CLASS only. It uses
// nothing of the system but the interface declarations, as a real component would.
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/component_interfaces.h"

namespace {

// Has the same value as the class id the library test parses from text; the two must be changed
// together.
constexpr qel::TGUID kFakeTextClass{
    0x5E1F7E47, 0x0001, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

bool Same(const qel::TGUID& a, const qel::TGUID& b) {
  return a.d1 == b.d1 && a.d2 == b.d2 && a.d3 == b.d3 && std::memcmp(a.d4, b.d4, 8) == 0;
}

// A reference-counted text that starts with a count of 0, so whoever creates it must take a
// reference before using it. The object deletes itself when the last reference is released.
class FileText final : public qel::IString {
 public:
  explicit FileText(std::string text) : text_(std::move(text)) {}

  qel::HRESULT QueryInterface(const qel::TGUID& iid, void** object) override {
    // IID_IString is the single interface answered; a refusal also nulls the result so that the
    // caller holds no stale pointer.
    if (!Same(iid, qel::IID_IString)) {
      *object = nullptr;
      return qel::E_NOINTERFACE;
    }
    *object = static_cast<qel::IString*>(this);
    AddRef();
    return qel::S_OK;
  }
  int32_t AddRef() override { return ++count_; }
  int32_t Release() override {
    // The count is kept in a local because the member no longer exists after the delete.
    const int32_t left = --count_;
    if (left == 0) delete this;
    return left;
  }

  void Append(const char* chars) override { text_ += chars ? chars : ""; }
  bool Equals(const char* chars) override { return chars && text_ == chars; }
  void SetChars(const char* chars) override { text_ = chars ? chars : ""; }
  // An empty text is given out as null, which SetChars and Append take back as empty, so Assign
  // copies an empty text correctly.
  const char* GetChars() override { return text_.empty() ? nullptr : text_.c_str(); }
  void Assign(qel::IString* other) override { SetChars(other ? other->GetChars() : nullptr); }
  int32_t GetLength() override { return static_cast<int32_t>(text_.size()); }

 private:
  std::atomic<int32_t> count_{0};
  std::string text_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void COMCreateObjectFromFile(const char* file,
                                                                               qel::TGUID class_id,
                                                                               qel::TGUID iid,
                                                                               void** object) {
  *object = nullptr;
  std::ifstream in(file, std::ios::binary);
  // An unreadable file or another class leaves the null set above as the answer.
  if (!in || !Same(class_id, kFakeTextClass)) return;
  std::ostringstream contents;
  contents << in.rdbuf();
  auto* text = new FileText(contents.str());
  // This reference holds the object during the query. On success the count goes 1, 2, 1 and the
  // caller owns what remains; on refusal the Release brings it to 0 and frees the object.
  text->AddRef();
  if (text->QueryInterface(iid, object) != qel::S_OK) *object = nullptr;
  text->Release();
}

// Does nothing, but its export gives the library the second of the two entries the test expects to
// be bound.
extern "C" __attribute__((visibility("default"))) void COMShutdown() {}
