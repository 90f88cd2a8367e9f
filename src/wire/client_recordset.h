// The client call object: a recordset that fills itself by calling one broker method.
// Its structure is the method name, in the full form of method_name.h; executing it sends
// the parameter recordset to the broker (or, inside a broker request, hands it to the
// running request in-process) and takes the reply over as its own rows, definitions and
// tags. Every piece of client code that calls a broker method goes through it.
//
// Each call logs "QELCLIENT_CALL_START <method>" and "QELCLIENT_CALL_END <method> <ms>" at
// level 1 in the log "LOG". A failed call ends as an error reply ("Erro chamando
// <method>:<message>"); with raise-errors set it reaches the caller as EqelRemoteError,
// otherwise it stays as the recordset's error state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/exception.h"
#include "foundation/variant.h"
#include "recordset/date_time.h"
#include "recordset/recordset.h"
#include "wire/command_header.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EqelRemoteError, Exception);

class TqelExecuteThread;
class TqelPackageReader;
struct TTask;

class TqelClientRecordset : public TqelRecordset {
 public:
  using TCallDoneEvent = std::function<void(TqelClientRecordset& sender)>;
  using TBeforeCallEvent = std::function<void(TqelClientRecordset& sender,
                                              TqelCommandHeader& header, TqelRecordset* parameters)>;
  // The reader while the reply is read (else null), and the percentage done.
  using TProgress = std::function<void(TqelPackageReader* reader, int32_t percent)>;

  // Complete, with reply kind 1, without structure.
  TqelClientRecordset();
  // Detaches from the execute thread: queued calls of this recordset deliver nothing.
  ~TqelClientRecordset() override;

  // A new name or a change of the asynchronous flag detaches from the execute thread.
  void SetName(std::string_view name) override;
  void SetAsync(bool async) override;
  // Cancels this recordset's current call on every execute thread: a queued one is never
  // run, a running one is cancelled at its server.
  void Cancel() override;

  // A partial result never reports its end.
  bool GetEof() override;
  // Takes "address@datasource:library.object.method": the method's result fields come
  // from the contract registry.
  void SetStructure(std::string_view text) override;
  // The change event only while no call is pending.
  void Changed() override;
  void Execute() override { Execute(nullptr); }
  // Runs the call with the parameter recordset (or none).
  void Execute(TqelRecordset* parameters);

  // Runs one call: in-process inside a broker request, else on the wire. Never raises:
  // every failure becomes reply kind 2 with "Erro chamando <method>:<message>".
  void DoCall(const std::string& address, const std::string* tag_bag_text,
              TqelCommandHeader& header, int32_t defs_write_mode, const TProgress& progress,
              std::string& error_text, TqelRecordset& result, TqelRecordset* parameters,
              uint8_t mode);
  // DoCall of a queued call, on the execute thread, over the task's own copies.
  static void RunQueuedCall(TTask& task, const TProgress& progress);
  // Leaves the execute thread (nothing inside a broker request or without one): this
  // recordset's tasks there are detached and the thread released, waited for unless a
  // completion is being delivered.
  void DetachThread();

  bool IsAsync() const;
  bool IsComplete() const { return complete_; }
  bool IsExecuting() const { return executing_; }
  int32_t Pending() const { return pending_; }
  const std::string& GetAddress() const { return address_; }
  void SetAddress(std::string address) { address_ = std::move(address); }
  const std::string& GetDataSource() const { return data_source_; }
  const std::string& GetMethodName() const { return method_name_; }
  const TqelCommandHeader& Header() const { return header_; }
  bool GetRaiseErrors() const { return raise_errors_; }
  void SetRaiseErrors(bool raise) { raise_errors_ = raise; }
  int32_t GetPageSize() const { return page_size_; }
  // Above 0 makes the call paged: that many rows per reply.
  void SetPageSize(int32_t rows) { page_size_ = rows; }
  // Queued calls wait for their completion on the main thread, serving it meanwhile.
  bool GetWaitWithMessageLoop() const { return wait_with_message_loop_; }
  void SetWaitWithMessageLoop(bool wait) { wait_with_message_loop_ = wait; }
  // The queue frees this recordset once the completion of its call has been delivered.
  bool GetFreeAfterCompletion() const { return free_after_completion_; }
  void SetFreeAfterCompletion(bool free) { free_after_completion_ = free; }
  bool InCompletion() const { return in_completion_; }
  bool GetCompressRequest() const { return compress_request_; }
  void SetCompressRequest(bool compress) { compress_request_ = compress; }
  // The key field and values touched by the last create, update or delete call.
  const std::string& GetKeyFieldName() const { return key_field_name_; }
  const std::vector<Variant>& GetKeyValues() const { return key_values_; }

  void SetOnCallDone(TCallDoneEvent handler) { on_call_done_ = std::move(handler); }
  void SetOnBeforeCall(TBeforeCallEvent handler) { on_before_call_ = std::move(handler); }

 private:
  static void RunCall(const std::string& method, const std::string& address,
                      const std::string* tag_bag_text, TqelCommandHeader& header,
                      int32_t defs_write_mode, const TProgress& progress, std::string& error_text,
                      TqelRecordset& result, TqelRecordset* parameters, uint8_t mode);
  void ExecuteCall(uint8_t mode, TqelRecordset* parameters);
  void QueueCall(uint8_t mode, TqelRecordset* parameters);
  void CallFinished(const TqelCommandHeader& header, TqelRecordset& result,
                    const std::string& error_text);
  void QueuedCallDone(TTask& task);
  // A cancelled queued call ends without a result: it is no longer pending.
  void QueuedCallCancelled(TTask& task);
  void RememberKeys(TqelRecordset* parameters);
  [[noreturn]] void RaiseRemoteError(const std::string& text);

  std::string address_;
  std::string data_source_;
  TqelCommandHeader header_;
  bool complete_ = true;
  TCallDoneEvent on_call_done_;
  int32_t pending_ = 0;
  bool executing_ = false;
  std::string method_name_;
  std::vector<Variant> key_values_;
  std::string key_field_name_;
  bool compress_request_ = false;
  TBeforeCallEvent on_before_call_;
  bool raise_errors_ = false;
  int32_t page_size_ = 0;
  bool in_completion_ = false;
  TqelExecuteThread* execute_thread_ = nullptr;  // held by name in the registry
  bool wait_with_message_loop_ = false;
  bool free_after_completion_ = false;
};

// A change made by a create, update or delete call outside a broker request: the
// method's interface name, its key field, the key values and the interface type. The
// notify hub registers itself here; nobody hears of changes without it.
using TClientChangeNotifier =
    std::function<void(const std::string& interface_name, const std::string& key_field,
                       const std::vector<Variant>& key_values, uint8_t interface_type)>;
void SetClientChangeNotifier(TClientChangeNotifier notifier);

// Calls the method (full form) with the values, by name when names are given (more than
// one, or one that is not empty), else by position into one row. The result raises
// errors. Raises "Parameter list and names don't match" when names and values differ in
// number. Empty texts are sent as null.
std::unique_ptr<TqelClientRecordset> CallMethod(const std::string& method,
                                                const std::vector<std::string>& names,
                                                const std::string& address,
                                                const std::vector<Variant>& values);
// CallMethod, then the first row's values, one per result field (null fields and empty
// long texts as Null); true when there is a row. Without a row every value is unassigned.
bool CallMethodRow(const std::string& method, const std::vector<std::string>& names,
                   const std::string& address, const std::vector<Variant>& values,
                   std::vector<Variant>& row);

// The server's clock: "QELSYSTEM.SYSTEM.NOW" at the address when the contracts know it,
// else the local time.
TDateTime ServerNow(const std::string& address = {});
// The date and the time of day of the server's clock: inside the broker the local time of
// each call; elsewhere the local time moved by the difference to the server's clock that
// ServerNow gave once (server_clock.h).
TDateTime ServerDate();
TDateTime ServerTime();

}  // namespace qel
