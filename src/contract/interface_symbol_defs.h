// The fields or the parameters of one contract: a definition set that answers its names,
// version, type and caption from the interface it belongs to.
#pragma once

#include <cstdint>
#include <string>

#include "recordset/symbol_defs.h"

namespace qel {

class TQELInterface;

class TQELInterfaceSymbolDefs : public TQELCustomSymbolDefs {
 public:
  // kind: kFieldKind or kParamKind.
  TQELInterfaceSymbolDefs(TQELInterface& owner, uint8_t kind);

  // library + "." + "object.method"
  std::string GetFullName() const override;
  std::string GetLibraryName() const override;
  uint16_t GetVersion() const override;
  uint8_t GetType() const override;
  // Fields: the result structure name when there is one, else the full name.
  // Parameters: the full name.
  std::string GetCaption() const override;

  // Takes the interface's library name, version, type, full name and format version.
  void Refresh();

  TQELInterface& Interface() const { return owner_; }

 private:
  TQELInterface& owner_;
};

}  // namespace qel
