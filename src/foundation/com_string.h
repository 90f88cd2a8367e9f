// TString: the component layer's text object, one string behind IString, and the two
// conversions between IString and the system's strings.
#pragma once

#include <string>

#include "foundation/component_interfaces.h"

namespace qel {

class TString final : public RefCounted, public IString {
 public:
  explicit TString(std::string text = {}) : text_(std::move(text)) {}

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  void Append(const char* chars) override;
  bool Equals(const char* chars) override;
  void SetChars(const char* chars) override;
  const char* GetChars() override;
  void Assign(IString* other) override;
  int32_t GetLength() override;

 private:
  std::string text_;
};

// A copy of the characters; empty for none.
std::string IStringToStr(IString* text);
ComPtr<IString> StrToIString(const std::string& text);

}  // namespace qel
