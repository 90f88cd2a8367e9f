// The name/value tag interface that the server's tag containers (request inputs, outputs,
// sessions' tag adapters, plain tag bags) offer to methods and to other subsystems.
// Extension libraries reach it through QueryInterface, so its identifier, slot order and
// arguments are a binary contract in the form of recordset/server_objects.h: text
// arguments are zero-terminated (null is empty), text results come back as IqelString.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/com.h"
#include "recordset/boundary_string.h"

namespace qel {

inline constexpr TGUID IID_IqelTagBag{
    0xB7248910, 0xDB6F, 0x44B1, {0x86, 0x27, 0x7B, 0xC2, 0x8A, 0x24, 0x16, 0x8F}};

class IqelTagBag : public IUnknown {
 public:
  // Sets or replaces a tag.
  virtual void SetTag(const char* name, const char* value) = 0;  // 3
  // The tag's value, empty when the name is absent.
  virtual void GetTag(const char* name, IqelString** value) = 0;  // 4
  virtual int32_t GetTagCount() = 0;                              // 5
  virtual void GetTagName(int32_t index, IqelString** name) = 0;  // 6

 protected:
  ~IqelTagBag() = default;
};

// A tag's value as a std::string; empty for a null bag.
inline std::string ReadTag(IqelTagBag* tags, const std::string& name) {
  if (!tags) return {};
  ComPtr<IqelString> value;
  tags->GetTag(name.c_str(), value.Receive());
  return ToStdString(value.Get());
}

}  // namespace qel
