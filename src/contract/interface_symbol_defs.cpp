/*
 * Answers names, version, type and caption from the owning interface on each call, and copies most
 * of these values into the base definition set when Refresh runs.
 */
#include "contract/interface_symbol_defs.h"

#include "contract/interface.h"

namespace qel {

TQELInterfaceSymbolDefs::TQELInterfaceSymbolDefs(TQELInterface& owner, uint8_t kind)
    : TQELCustomSymbolDefs(kind), owner_(owner) {}

std::string TQELInterfaceSymbolDefs::GetFullName() const {
  return owner_.GetFullName();
}

std::string TQELInterfaceSymbolDefs::GetLibraryName() const {
  return owner_.GetLibraryName();
}

uint16_t TQELInterfaceSymbolDefs::GetVersion() const {
  return owner_.StoredVersion();
}

uint8_t TQELInterfaceSymbolDefs::GetType() const {
  return owner_.GetContractType();
}

std::string TQELInterfaceSymbolDefs::GetCaption() const {
  if (GetKind() == kFieldKind && !owner_.StoredResultStructureName().empty()) {
    return owner_.StoredResultStructureName();
  }
  return GetFullName();
}

// The stored values are a snapshot: a later change in the owner shows through the getters at once,
// but reaches the copies only when Refresh runs again.
void TQELInterfaceSymbolDefs::Refresh() {
  SetLibraryName(owner_.GetLibraryName());
  SetVersion(owner_.StoredVersion());
  SetType(owner_.GetContractType());
  SetFullName(owner_.GetFullName());
  SetFormatVersion(static_cast<uint16_t>(owner_.LibraryFormatVersion()));
}

}  // namespace qel
