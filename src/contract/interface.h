// One service contract: the interface "object.method" of an interface library. The index
// of the library file tells its name, marks and where its header lies; the header (names,
// counts, command text, options) and the body (fields and parameters) are read from the
// file on the first call that needs them, and kept until the library reloads. Once read,
// an interface is read by many calls at once: what they ask of it is never changed again,
// and the copies of its sets that calls take come from sets prepared once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "contract/interface_symbol_defs.h"
#include "recordset/symbol_def.h"

namespace qel {

class TQELInterfaceLib;

class TQELInterface {
 public:
  // Contract types: the byte stored per interface.
  static constexpr uint8_t kCreate = 1;
  static constexpr uint8_t kUpdate = 2;
  static constexpr uint8_t kDelete = 3;
  static constexpr uint8_t kRead = 6;
  static constexpr uint8_t kDescriptor = 10;

  // The tag under which extensions target every interface of a contract type ("[read]"),
  // empty for types without one.
  static std::string ContractTypeTag(uint8_t type);
  // Whether interfaces of the type depend on their object's descriptor.
  static bool DependsOnDescriptor(uint8_t type);

  TQELInterface(TQELInterfaceLib& library, std::string name);
  TQELInterface(const TQELInterface&) = delete;
  TQELInterface& operator=(const TQELInterface&) = delete;

  // "object.method" as the index stores it.
  const std::string& GetName() const { return name_; }
  std::string GetObjectName() const;
  // Also written to the debugger output.
  std::string GetMethodName() const;
  std::string GetLibraryName() const;
  // library + "." + name
  std::string GetFullName() const;
  double GetLibraryTimestamp() const;
  uint8_t GetContractType() const { return contract_type_; }
  const std::string& ExtensionTarget() const { return extension_target_; }
  uint8_t ExtensionKind() const { return extension_kind_; }

  // Read from the header when the library's index carries no versions (index V1).
  uint16_t GetVersion();
  // Read from the header for libraries of format version 16 or less.
  bool IsMarkedForDeletion();
  std::string GetCommandText();
  std::string GetDescription();
  std::string GetHeaderText();
  std::string GetResultStructureName();
  uint8_t RunsLocally();
  // The two option bytes (index 0 or 1), kept and not interpreted.
  uint8_t GetOption(int index);

  // The sets, read with the body on first use (with the extensions merged in).
  TQELInterfaceSymbolDefs& GetFields();
  TQELInterfaceSymbolDefs& GetParams();
  int32_t GetFieldCount();
  int32_t GetParamCount();
  // Raise TQELInterfaceError "Field " / "Parameter " + name + " not found in " +
  // library + "." + interface.
  TQELSymbolDef& FieldByName(std::string_view name);
  TQELSymbolDef& ParamByName(std::string_view name);
  // New definitions appended to the sets; the interface is marked modified.
  TQELSymbolDef& AddField(std::string_view name);
  TQELSymbolDef& AddParam(std::string_view name);

  // library + "." + the descriptor of its object; empty without one.
  std::string GetDescriptorInterfaceName();
  // Appends "library.name" of every extension registered for it.
  void GetExtensionInterfaces(std::vector<std::string>& names);
  // "library.name" of the interfaces that depend on this one (a copy).
  std::vector<std::string> GetDependentInterfaces();
  // "library.name" of the interfaces this one depends on (a copy).
  std::vector<std::string> GetReferences();

  // Set before the body is read: whether the extensions registered for it are merged in.
  bool ApplyExtensions() const { return apply_extensions_; }
  void SetApplyExtensions(bool apply) { apply_extensions_ = apply; }
  bool IsExtended() const { return extended_; }
  bool IsModified() const { return modified_; }
  bool HeaderLoaded() const { return header_loaded_.load(std::memory_order_acquire); }
  bool BodyLoaded() const { return body_loaded_.load(std::memory_order_acquire); }
  // Tick count of the last lookup by name.
  uint32_t LastUse() const { return last_use_.load(std::memory_order_relaxed); }
  void StampUse();

  // The fields (kind 0) or parameters (kind 1) as a free-standing set with the library's
  // format version, tag and the full name, ready to be copied for a call: made once, from
  // the body read with the extensions applied or not as asked by the first caller (the
  // switch counts only until the body is read). The same object until the interface
  // changes (AddField, AddParam) or its library reloads (a new interface).
  const TQELSymbolDefs& PreparedDefs(uint8_t kind, bool apply_extensions);

  TQELInterfaceLib& Library() const { return library_; }

  // What the sets answer from the interface, without reading anything.
  uint16_t StoredVersion() const { return version_; }
  const std::string& StoredResultStructureName() const { return result_structure_name_; }
  int LibraryFormatVersion() const;

 private:
  friend class TQELInterfaceLib;

  struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };

  void EnsureHeader();
  void EnsureBody();

  TQELInterfaceLib& library_;
  uint8_t contract_type_ = 0;
  uint16_t field_count_ = 0;
  uint16_t param_count_ = 0;
  uint16_t group_count_ = 0;
  std::unique_ptr<TQELInterfaceSymbolDefs> fields_;
  std::unique_ptr<TQELInterfaceSymbolDefs> params_;
  std::string name_;
  int32_t position_ = -1;
  std::string description_;
  std::string command_text_;
  uint16_t version_ = 0;
  uint8_t options_[2] = {1, 0};
  bool deleted_ = false;
  int32_t header_offset_ = 0;
  int64_t body_offset_ = 0;
  bool new_ = false;
  std::atomic<bool> body_loaded_{false};  // set last, when everything read is in place
  bool body_loading_ = false;
  std::atomic<bool> header_loaded_{false};
  bool retired_ = false;  // left behind by a reload
  std::atomic<uint32_t> last_use_{0};
  // Prepared sets by kind; published once made, kept until the interface goes.
  std::atomic<const TQELSymbolDefs*> prepared_[2] = {nullptr, nullptr};
  std::vector<std::unique_ptr<TQELSymbolDefs>> prepared_owned_;  // under the load lock
  bool modified_ = false;
  std::string header_text_;
  uint8_t runs_locally_ = 0;
  std::string result_structure_name_;
  std::set<std::string, CaseLess> dependents_;  // guarded by the dependency lock
  std::set<std::string, CaseLess> references_;  // guarded by the dependency lock
  std::string extension_target_;
  std::atomic<bool> apply_extensions_{true};
  bool extended_ = false;
  uint8_t extension_kind_ = 0;
};

}  // namespace qel
