// The set values of expressions ("[a, b, c]"): an ordered list of members held in a
// Variant as an interface, so a set travels wherever a value does. Membership tests
// compare the members' texts exactly; the lookup table is built on the first test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/com.h"
#include "foundation/variant.h"

namespace qel {

inline constexpr TGUID IID_ISet{
    0xE0D7AF5F, 0x8BE6, 0x485E, {0xB8, 0x7B, 0x81, 0xEB, 0x29, 0x0B, 0xE5, 0xC1}};

class ISet : public IUnknown {
 public:
  // Whether a member's text equals text (with case). Two equal members raise
  // "Duplicated item: " at the first test.
  virtual bool Contains(const std::string& text) = 0;
  virtual int32_t GetCount() = 0;
  // Raises for an index outside 0 to GetCount() - 1.
  virtual Variant GetItem(int32_t index) = 0;

 protected:
  ~ISet() = default;
};

ComPtr<ISet> NewSet(std::vector<Variant> members);
// The set a value holds, or none.
ComPtr<ISet> VarToSet(const Variant& value);

}  // namespace qel
