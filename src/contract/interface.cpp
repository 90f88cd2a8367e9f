/*
 * Answers questions about one interface, reading its header or body from the library when a call
 * first needs it. The getters go through EnsureHeader or EnsureBody, which test an atomic flag
 * without a lock and leave the reading, under its locks, to the library. Calls that want a whole
 * set use PreparedDefs, which returns a published copy without locking once it exists. AddField
 * and AddParam withdraw that copy, so the next request makes a new one.
 */
#include "contract/interface.h"

#include "foundation/ansi_case.h"
#include "platform/debug_output.h"
#include "platform/program.h"
#include "recordset/interface_error.h"
#include "contract/interface_lib.h"
#include "contract/library_name.h"

namespace qel {

// Orders the link sets, so two names that differ only in case are one link.
bool TQELInterface::CaseLess::operator()(const std::string& a, const std::string& b) const {
  return AnsiUpperCase(a) < AnsiUpperCase(b);
}

std::string TQELInterface::ContractTypeTag(uint8_t type) {
  switch (type) {
    case kCreate:
      return "[create]";
    case kUpdate:
      return "[update]";
    case kDelete:
      return "[delete]";
    case kRead:
      return "[read]";
    case kDescriptor:
      return "[descriptor]";
    default:
      return {};
  }
}

// Relink uses this to decide on a link to the object's descriptor; kRead (6) gets one, while
// kDescriptor (10) does not.
bool TQELInterface::DependsOnDescriptor(uint8_t type) {
  switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 8:
    case 11:
    case 12:
    case 14:
    case 15:
      return true;
    default:
      return false;
  }
}

TQELInterface::TQELInterface(TQELInterfaceLib& library, std::string name)
    : library_(library), name_(std::move(name)) {}

std::string TQELInterface::GetObjectName() const {
  std::string object, method;
  SplitInterfaceName(name_, object, method);
  return object;
}

std::string TQELInterface::GetMethodName() const {
  platform::OutputDebugText(name_);
  std::string object, method;
  SplitInterfaceName(name_, object, method);
  return method;
}

std::string TQELInterface::GetLibraryName() const {
  return library_.LibraryName();
}

std::string TQELInterface::GetFullName() const {
  return library_.LibraryName() + "." + name_;
}

double TQELInterface::GetLibraryTimestamp() const {
  return library_.Timestamp();
}

int TQELInterface::LibraryFormatVersion() const {
  return library_.FormatVersion();
}

// The test without a lock is only a shortcut: ReadHeader tests again under its locks, so two
// threads arriving together read once.
void TQELInterface::EnsureHeader() {
  if (!HeaderLoaded()) library_.ReadHeader(*this);
}

void TQELInterface::EnsureBody() {
  if (!BodyLoaded()) library_.ReadBody(*this);
}

void TQELInterface::StampUse() {
  const uint32_t now = platform::GetTickCount();
  // Writing only when the tick changed spares threads that look up the same interface from
  // rewriting the same memory again and again. Relaxed order is enough because no other data
  // depends on this value.
  if (last_use_.load(std::memory_order_relaxed) != now)
    last_use_.store(now, std::memory_order_relaxed);
}

const TQELSymbolDefs& TQELInterface::PreparedDefs(uint8_t kind, bool apply_extensions) {
  const int index = kind == TQELCustomSymbolDefs::kFieldKind ? 0 : 1;
  // The acquire load pairs with the release store in Prepare, so a thread that sees the pointer
  // also sees the finished set.
  if (const TQELSymbolDefs* ready = prepared_[index].load(std::memory_order_acquire))
    return *ready;
  return library_.Prepare(*this, index, apply_extensions);
}

uint16_t TQELInterface::GetVersion() {
  if (library_.IndexKind() == 1) EnsureHeader();
  return version_;
}

bool TQELInterface::IsMarkedForDeletion() {
  if (library_.FormatVersion() <= 16) EnsureHeader();
  return deleted_;
}

std::string TQELInterface::GetCommandText() {
  EnsureHeader();
  return command_text_;
}

std::string TQELInterface::GetDescription() {
  EnsureHeader();
  return description_;
}

std::string TQELInterface::GetHeaderText() {
  EnsureHeader();
  return header_text_;
}

std::string TQELInterface::GetResultStructureName() {
  EnsureHeader();
  return result_structure_name_;
}

uint8_t TQELInterface::RunsLocally() {
  EnsureHeader();
  return runs_locally_;
}

// Any index other than 0 answers the second option.
uint8_t TQELInterface::GetOption(int index) {
  EnsureHeader();
  return options_[index == 0 ? 0 : 1];
}

TQELInterfaceSymbolDefs& TQELInterface::GetFields() {
  EnsureBody();
  return *fields_;
}

TQELInterfaceSymbolDefs& TQELInterface::GetParams() {
  EnsureBody();
  return *params_;
}

// Needs the body although the header stores a count, because merged extensions change it: 5 stored
// fields with 2 added by an extension give 7.
int32_t TQELInterface::GetFieldCount() {
  EnsureBody();
  return field_count_;
}

int32_t TQELInterface::GetParamCount() {
  EnsureBody();
  return param_count_;
}

TQELSymbolDef& TQELInterface::FieldByName(std::string_view name) {
  TQELInterfaceSymbolDefs& fields = GetFields();
  const int32_t index = fields.IndexOf(name);
  if (index < 0) {
    throw TQELInterfaceError("Field " + std::string(name) + " not found in " + GetFullName());
  }
  return fields.GetItem(index);
}

TQELSymbolDef& TQELInterface::ParamByName(std::string_view name) {
  TQELInterfaceSymbolDefs& params = GetParams();
  const int32_t index = params.IndexOf(name);
  if (index < 0) {
    throw TQELInterfaceError("Parameter " + std::string(name) + " not found in " + GetFullName());
  }
  return params.GetItem(index);
}

// The prepared sets stay alive (a call may be copying one) but are no longer handed out.
TQELSymbolDef& TQELInterface::AddField(std::string_view name) {
  // Only the field slot is cleared, as the prepared parameters stay valid; the next PreparedDefs
  // call for fields copies the set with the new field in it.
  prepared_[0].store(nullptr);
  TQELSymbolDef& def = GetFields().AddSymbol(name);
  field_count_ = static_cast<uint16_t>(fields_->GetCount());
  modified_ = true;
  return def;
}

TQELSymbolDef& TQELInterface::AddParam(std::string_view name) {
  prepared_[1].store(nullptr);
  TQELSymbolDef& def = GetParams().AddSymbol(name);
  param_count_ = static_cast<uint16_t>(params_->GetCount());
  modified_ = true;
  return def;
}

std::string TQELInterface::GetDescriptorInterfaceName() {
  const std::string descriptor = library_.GetDescriptorName(GetObjectName());
  return descriptor.empty() ? std::string() : library_.LibraryName() + "." + descriptor;
}

void TQELInterface::GetExtensionInterfaces(std::vector<std::string>& names) {
  library_.CollectExtensionNames(*this, names);
}

// A link is recorded when the header of the dependent interface is read, so the library first
// reads all its own headers. Dependents in other libraries show up only once their headers have
// been read.
std::vector<std::string> TQELInterface::GetDependentInterfaces() {
  library_.BuildDependencies();
  return library_.CopyLinks(dependents_);
}

// The own header is enough here, since reading it records what this interface refers to.
std::vector<std::string> TQELInterface::GetReferences() {
  EnsureHeader();
  return library_.CopyLinks(references_);
}

}  // namespace qel
