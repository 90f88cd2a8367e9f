/*
 * Builds the input of a running method and answers its questions about identity, tags, trace
 * settings and the name list. The constructor copies the request tags, fills the identity from
 * that copy and only then lets the factory make the controller. Later tag reads through LookupTag
 * ask the parameter recordset first and the copy second, while writes are split: SetTag goes to
 * the parameters, SetDataFilter to the copy. Trace values are fixed at their first read.
 */
#include "server/pipeline/input.h"

#include <atomic>
#include <utility>

#include "foundation/ansi_case.h"
#include "foundation/delimited_text.h"
#include "platform/ini_file.h"
#include "recordset/recordset.h"
#include "server/server.h"
#include "server/sessions/session_manager.h"

namespace qel {

namespace {

// Shared by all inputs and loaded once in each constructor; an input already made keeps the
// controller it has.
std::atomic<TqelInput::TControllerFactory> controller_factory{nullptr};

// "library.object.method": the library before the first ".", the method after the last,
// the object between them; with a single "." the library is empty.
struct TMethodNameParts {
  std::string library;
  std::string object;
  std::string method;
};

TMethodNameParts SplitMethodName(std::string_view name) {
  TMethodNameParts parts;
  const std::size_t last = name.rfind('.');
  // A name without a dot is a method alone, with library and object empty.
  if (last == std::string_view::npos) {
    parts.method = name;
    return parts;
  }
  parts.method = name.substr(last + 1);
  const std::size_t first = name.find('.');
  if (first == last) {
    parts.object = name.substr(0, last);
    return parts;
  }
  parts.library = name.substr(0, first);
  // For "A.B.C.D" the dots found are at 1 and 5, so the object is the 3 characters from 2, "B.C":
  // inner dots stay in the object.
  parts.object = name.substr(first + 1, last - first - 1);
  return parts;
}

}  // namespace

ComPtr<TqelInput> TqelInput::Create(int32_t request_id, TqelRecordset& params,
                                    std::string connection_address, const TqelTagBag* request_tags,
                                    std::string full_method_name, TqelServer* server,
                                    TqelCaller* caller) {
  return ComPtr<TqelInput>(new TqelInput(request_id, params, std::move(connection_address),
                                         request_tags, std::move(full_method_name), server,
                                         caller));
}

void TqelInput::SetControllerFactory(TControllerFactory factory) {
  controller_factory.store(factory);
}

TqelInput::TqelInput(int32_t request_id, TqelRecordset& params, std::string connection_address,
                     const TqelTagBag* request_tags, std::string full_method_name,
                     TqelServer* server, TqelCaller* caller)
    : TqelRecordsetAdapter(params),
      params_(params),
      full_method_name_(std::move(full_method_name)),
      connection_address_(std::move(connection_address)),
      server_(server),
      caller_(caller),
      request_id_(request_id) {
  params_.First();
  if (request_tags) {
    // A copy, so that SetDataFilter changes this input's tags and not the caller's bag. It must
    // come before FillIdentity, which reads from it.
    request_tags_.Assign(*request_tags);
    FillIdentity();
  } else {
    user_name_ = kSystemUser;
  }
  // The controller keeps a plain pointer back: neither keeps the other alive.
  if (const TControllerFactory factory = controller_factory.load()) controller_ = factory(*this);
}

TqelInput::~TqelInput() = default;

void TqelInput::FillIdentity() {
  user_name_ = request_tags_.TagView(input_tags::kUserName);
  user_group_ = request_tags_.TagView(input_tags::kUserGroup);
  workstation_id_ = request_tags_.TagView(input_tags::kWorkstationId);
  const std::string session_id = request_tags_.GetTag(input_tags::kSessionId);
  // The key takes the session id as text, while the number below falls to 0 when that text is not
  // an integer.
  session_key_ = TqelSessionManager::SessionKey(workstation_id_, session_id);
  session_id_ = platform::StrToIntDef(session_id, 0);
  workstation_type_ = request_tags_.TagView(input_tags::kWorkstationType);
}

// Each cast picks the part of the object that carries the interface asked for, since several bases
// derive from IUnknown. Other ids are left to the adapter, whose answer is returned as it is,
// without the AddRef below.
HRESULT TqelInput::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IqelInput) {
    *object = static_cast<IqelInput*>(this);
  } else if (iid == IID_IqelTagBag) {
    *object = static_cast<IqelTagBag*>(this);
  } else {
    return TqelRecordsetAdapter::QueryInterface(iid, object);
  }
  AddRef();
  return S_OK;
}

// --- Identity ---

void TqelInput::GetFullMethodName(IqelString** result) {
  PutQelString(full_method_name_, result);
}

// The dot is put in whatever the parts hold: "Lib.Obj.Run" gives "Lib.Obj", and "Obj.Run" gives
// ".Obj".
void TqelInput::GetInterfaceName(IqelString** result) {
  const TMethodNameParts parts = SplitMethodName(full_method_name_);
  PutQelString(parts.library + "." + parts.object, result);
}

void TqelInput::GetMethodName(IqelString** result) {
  PutQelString(SplitMethodName(full_method_name_).method, result);
}

void TqelInput::GetUserName(IqelString** result) {
  PutQelString(user_name_, result);
}
void TqelInput::GetUserGroup(IqelString** result) {
  PutQelString(user_group_, result);
}
void TqelInput::GetWorkstationId(IqelString** result) {
  PutQelString(workstation_id_, result);
}

void TqelInput::GetWorkstationType(IqelString** result) {
  PutQelString(workstation_type_, result);
}

void TqelInput::GetSessionKey(IqelString** result) {
  PutQelString(session_key_, result);
}

// An address in the tags wins over the connection's, which is used only when the tag is missing or
// empty in both bags.
void TqelInput::GetClientAddress(IqelString** result) {
  std::string address = LookupTag(input_tags::kIpAddress);
  PutQelString(address.empty() ? connection_address_ : address, result);
}

// Read from the request tags alone: a parameter tag of the same name does not override it, unlike
// in GetTag.
void TqelInput::GetAppName(IqelString** result) {
  PutQelString(request_tags_.GetTag(input_tags::kAppName), result);
}

// The temporary pointer takes a reference and Detach hands it to the caller, who must release it;
// the input keeps its own.
void TqelInput::GetServerController(IUnknown** result) {
  *result = ComPtr<IUnknown>(controller_).Detach();
}

// Without a hook, as before SetStopHook or after ClearHooks, the method may go on.
bool TqelInput::CanContinue() {
  return !stop_hook_ || stop_hook_();
}

void TqelInput::GetEventManager(IqelEventManager** result) {
  *result = ComPtr<IqelEventManager>(event_manager_).Detach();
}

void TqelInput::EndOwnSession() {
  if (server_) server_->KillSession(session_key_);
}

// --- Tags ---

std::string TqelInput::LookupTag(std::string_view name) {
  // An empty parameter tag counts as missing, so it cannot hide a request tag that has a value.
  const std::string_view own = params_.Tags().TagView(name);
  return std::string(own.empty() ? request_tags_.TagView(name) : own);
}

void TqelInput::SetTag(const char* name, const char* value) {
  params_.Tags().SetTag(TextArg(name), TextArg(value));
}

void TqelInput::GetTag(const char* name, IqelString** value) {
  PutQelString(LookupTag(TextArg(name)), value);
}

// A name present in both bags counts twice, matching the indexes GetTagName accepts.
int32_t TqelInput::GetTagCount() {
  return params_.Tags().GetCount() + request_tags_.GetCount();
}

void TqelInput::GetTagName(int32_t index, IqelString** name) {
  const int32_t own = params_.Tags().GetCount();
  // Parameter tags take the first indexes: with 2 of them, index 3 is the request tag at 1.
  PutQelString(index < own ? params_.Tags().GetName(index) : request_tags_.GetName(index - own),
               name);
}

void TqelInput::SetDataFilter(const char* value) {
  // Stored in the request copy, so it travels in the text of GetSessionTags. A parameter tag of
  // the same name still comes first in LookupTag.
  request_tags_.SetTag(input_tags::kDataFilter, TextArg(value));
}

// Tags written with SetTag are not in this text, because they live in the parameter recordset.
void TqelInput::GetSessionTags(IqelString** result) {
  PutQelString(request_tags_.SaveToString(), result);
}

int32_t TqelInput::CachedTraceValue(std::optional<int32_t>& cache, const char* tag) {
  // A missing or non-numeric tag is cached as 0 as well, so it is not looked up again. A trace tag
  // set after the first read has no effect on this input.
  if (!cache) cache = platform::StrToIntDef(LookupTag(tag), 0);
  return *cache;
}

int32_t TqelInput::GetTraceLevel() {
  return CachedTraceValue(trace_level_, input_tags::kTraceLevel);
}
int32_t TqelInput::GetTraceLimit() {
  return CachedTraceValue(trace_limit_, input_tags::kTraceLimit);
}
int32_t TqelInput::GetTraceType() {
  return CachedTraceValue(trace_type_, input_tags::kTraceType);
}

// --- Name list ---

void TqelInput::AddToNameList(const char* names) {
  for (std::string& name : SplitCommaText(TextArg(names))) {
    if (name.empty()) continue;
    bool known = false;
    // Names added earlier in the same call are compared too, without regard to case: "Ab,AB,C" on
    // an empty list leaves "Ab" and "C", the first spelling being kept.
    for (const std::string& listed : name_list_) known = known || AnsiSameText(listed, name);
    if (!known) name_list_.push_back(std::move(name));
  }
  // Rebuilt from the whole list on each call, so that GetNameList and NameListText need no
  // joining.
  name_list_text_ = JoinCommaText(name_list_);
}

void TqelInput::GetNameList(IqelString** result) {
  PutQelString(name_list_text_, result);
}

}  // namespace qel
