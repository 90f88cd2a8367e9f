// The order and group field lists that a script's result carries beside its rows: the
// output merges such a result and then sorts and groups its own rows by them. A binary
// contract in the form of recordset/server_objects.h.
#pragma once

#include "foundation/com.h"
#include "recordset/boundary_string.h"

namespace qel {

inline constexpr TGUID IID_IqelFieldLists{
    0x703302A7, 0x5B1E, 0x42CA, {0xA4, 0x8C, 0xFD, 0x4F, 0x39, 0xD6, 0x14, 0xE7}};

class IqelFieldLists : public IUnknown {
 public:
  // Comma-separated field names, each optionally followed by " desc".
  virtual void GetOrderFields(IqelString** result) = 0;  // 3
  // Comma-separated group list entries (field names or aggregates).
  virtual void GetGroupFields(IqelString** result) = 0;  // 4

 protected:
  ~IqelFieldLists() = default;
};

}  // namespace qel
