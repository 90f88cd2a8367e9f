// Where definition sets come from when they are taken by interface name: the contract
// registry registers itself here when it starts. Without one, every interface name is
// unknown.
#pragma once

#include <cstdint>
#include <string_view>

namespace qel {

class TQELCustomSymbolDefs;

class TSymbolDefsSource {
 public:
  virtual ~TSymbolDefsSource() = default;

  // Under the registry's lock: sets the interface's apply-extensions switch, assigns its
  // fields (kind 0) or parameters (kind 1) to target, and gives target the library's format
  // version, tag text and qualified full name. Raises TQELInterfaceError for an unknown
  // interface.
  virtual void CopyInterfaceDefs(std::string_view qualified_name, bool apply_extensions,
                                 uint8_t kind, TQELCustomSymbolDefs& target) = 0;
};

// The registry in use, or null; the caller keeps it alive while it is registered.
TSymbolDefsSource* GetSymbolDefsSource();
void SetSymbolDefsSource(TSymbolDefsSource* source);

}  // namespace qel
