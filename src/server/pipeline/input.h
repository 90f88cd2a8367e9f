// The input of one running method: its parameter row, who called it and from where, the
// request's tags and trace settings, the server's services, and the way to call other
// methods. The request pipeline makes one for each call it runs in this process and hands
// it to scripts, native methods and extension libraries alike as IqelInput.
//
// The input is also the parameter recordset's adapter (IqelData, IqelWriteData), the
// request's IqelTagBag (parameter-recordset tags first, then the copy of the request tags),
// and the LogContext that the trace logs read while the call is the thread's current
// context, so that "QELTRACE/LEVEL/1.0" and "QELTRACE/TYPE/1.0" steer the call's own lines.
//
// One input belongs to one request and one thread; it takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/com.h"
#include "foundation/exception.h"
#include "foundation/log_context.h"
#include "recordset/recordset_adapter.h"
#include "recordset/server_objects.h"
#include "recordset/tag_bag.h"
#include "server/pipeline/tag_bag_interface.h"

namespace qel {

class TStream;
class TqelCaller;
class TqelRecordset;
class TqelServer;
class TqelSession;

QEL_DECLARE_EXCEPTION(EqelInputError, Exception);

// Request tags the input reads.
namespace input_tags {
inline constexpr char kUserName[] = "client_username";
inline constexpr char kUserGroup[] = "client_usergroup";
inline constexpr char kWorkstationId[] = "client_wsid";
inline constexpr char kSessionId[] = "client_sessionid";
inline constexpr char kWorkstationType[] = "client_wstype";
inline constexpr char kIpAddress[] = "client_ipaddress";
inline constexpr char kAppName[] = "client_appname";
inline constexpr char kDataFilter[] = "castelwyne_data_filter";
inline constexpr char kTraceLevel[] = "QELTRACE/LEVEL/1.0";
inline constexpr char kTraceLimit[] = "QELTRACE/LIMIT/1.0";
inline constexpr char kTraceType[] = "QELTRACE/TYPE/1.0";
// The fetch limit the pipeline gives every call, set through the input's IqelTagBag.
inline constexpr char kSysLimit[] = "QELSYS_LIMIT";
}  // namespace input_tags

class TqelInput final : public TqelRecordsetAdapter,
                        public IqelInput,
                        public IqelTagBag,
                        public LogContext {
 public:
  // Answers false when the running request must stop.
  using TStopHook = std::function<bool()>;
  // Makes the server controller of an input; it keeps no counted reference to the input.
  using TControllerFactory = ComPtr<IUnknown> (*)(TqelInput& input);

  static constexpr char kSystemUser[] = "SYSTEM";

  // Moves the parameters to their first row and copies the request tags; without them the
  // user name is "SYSTEM" and every other identity field is empty. The parameters stay the
  // caller's and must outlive the input; server and caller may be null.
  static ComPtr<TqelInput> Create(int32_t request_id, TqelRecordset& params,
                                  std::string connection_address, const TqelTagBag* request_tags,
                                  std::string full_method_name, TqelServer* server,
                                  TqelCaller* caller);

  // The maker of every input's controller from now on (none: GetServerController answers
  // null). Set once at start, before requests run.
  static void SetControllerFactory(TControllerFactory factory);
  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  // --- IqelInput ---
  void GetFullMethodName(IqelString** result) override;
  void GetInterfaceName(IqelString** result) override;
  void GetMethodName(IqelString** result) override;
  void GetUserName(IqelString** result) override;
  void GetUserGroup(IqelString** result) override;
  void GetWorkstationId(IqelString** result) override;
  void GetWorkstationType(IqelString** result) override;
  int32_t GetSessionId() override { return session_id_; }
  int32_t GetParamIndex(const char* name) override;
  void GetParamValue(int32_t index, TqelVarData* result) override;
  // Raises "Field <name> not found in input".
  void GetParamValueByName(const char* name, TqelVarData* result) override;
  // Raises "Field <name> not found in input or is not a recordset".
  void GetParamData(const char* name, IqelWriteData** result) override;
  void WriteParamField(int32_t index, const TqelVarData* value) override;
  void WriteParamFieldByName(const char* name, const TqelVarData* value) override;
  // Raises EqelInputError "Type of parameter <name> in <method> is not of expected type".
  void GetParamTyped(const char* name, TqelVarData* value, int32_t* data_type) override;
  void GetParamAsString(const char* name, IqelString** result) override;
  void GetServerController(IUnknown** result) override;
  bool CanContinue() override;
  // Runs the method named by the structure with the parameters read from the stream and
  // the context text; status 1 with the result recordset's stream form, or 2 with the
  // failure's message as the stream's bytes. Never raises.
  void CallMethod(const char* param_structure, const char* context_text, IUnknown* params,
                  IUnknown** result, int32_t* status) override;
  void SetDataFilter(const char* value) override;
  void GetSessionTags(IqelString** result) override;
  void AddToNameList(const char* names) override;
  void GetNameList(IqelString** result) override;
  int32_t GetParamsCrc() override;
  void GetSessionKey(IqelString** result) override;
  void GetClientAddress(IqelString** result) override;
  void GetEventManager(IqelEventManager** result) override;
  int32_t GetRequestId() override { return request_id_; }
  int32_t GetParamCount() override;
  void GetParamName(int32_t index, IqelString** result) override;
  void GetAppName(IqelString** result) override;
  int32_t GetTraceLevel() override;
  int32_t GetTraceLimit() override;
  int32_t GetTraceType() override;

  // --- IqelTagBag ---
  // Into the parameter recordset's tags.
  void SetTag(const char* name, const char* value) override;
  void GetTag(const char* name, IqelString** value) override;
  int32_t GetTagCount() override;
  void GetTagName(int32_t index, IqelString** name) override;

  // --- LogContext (the request id and trace settings are the IqelInput ones) ---
  std::string GetFullMethodName() override { return full_method_name_; }
  std::string GetUserName() override { return user_name_; }

  // --- For the pipeline and the server's services ---
  void SetEventManager(IqelEventManager* manager) { event_manager_ = manager; }
  void SetStopHook(TStopHook hook) { stop_hook_ = std::move(hook); }
  void ClearHooks() { stop_hook_ = nullptr; }
  // Kills the session whose key is this input's session key, through the server.
  void EndOwnSession();

  TqelRecordset& Params() { return params_; }
  TqelServer* Server() const { return server_; }
  TqelCaller* Caller() const { return caller_; }
  // The tag of the parameter recordset, or the request tag when that one is empty.
  std::string LookupTag(std::string_view name);
  const TqelTagBag& RequestTags() const { return request_tags_; }
  const std::string& UserName() const { return user_name_; }
  const std::string& UserGroup() const { return user_group_; }
  const std::string& WorkstationId() const { return workstation_id_; }
  const std::string& SessionKey() const { return session_key_; }
  const std::string& ConnectionAddress() const { return connection_address_; }
  const std::string& NameListText() const { return name_list_text_; }
  // Calls of CallMethod in progress on this input.
  int32_t NestingDepth() const { return nesting_depth_; }
  // What outermost nested calls of this input hand each other (see CallMethod).
  TqelSession* CallerContext() const { return caller_context_; }

 private:
  TqelInput(int32_t request_id, TqelRecordset& params, std::string connection_address,
            const TqelTagBag* request_tags, std::string full_method_name, TqelServer* server,
            TqelCaller* caller);
  ~TqelInput() override;

  void FillIdentity();
  // The index of a parameter, raising `message` after the name when there is none.
  int32_t RequireParam(std::string_view name, std::string_view message);
  // The value GetParamValue and GetParamTyped hand out.
  Variant ReadParam(int32_t index);
  int32_t CachedTraceValue(std::optional<int32_t>& cache, const char* tag);
  // The result's stream form; raises what the call raised.
  std::unique_ptr<TStream> RunNestedCall(const std::string& structure, const std::string& context,
                                         IUnknown* params);

  TqelRecordset& params_;
  std::string full_method_name_;
  std::string user_name_;
  std::string user_group_;
  std::string workstation_id_;
  std::string session_key_;
  int32_t session_id_ = 0;
  std::string workstation_type_;
  std::string connection_address_;
  ComPtr<IUnknown> controller_;
  ComPtr<IqelEventManager> event_manager_;
  TqelServer* server_;
  TStopHook stop_hook_;
  TqelCaller* caller_;
  std::vector<std::string> name_list_;
  std::string name_list_text_;
  TqelTagBag request_tags_;
  TqelSession* caller_context_ = nullptr;
  int32_t request_id_;
  int32_t nesting_depth_ = 0;
  std::optional<int32_t> trace_level_;
  std::optional<int32_t> trace_limit_;
  std::optional<int32_t> trace_type_;
};

}  // namespace qel
