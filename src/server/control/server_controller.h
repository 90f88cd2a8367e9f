// What a running method reaches of the server itself through IqelInput's server
// controller: the task and session lists, cancelling tasks and ending sessions, the
// transaction log's query and blame, stopping the server, and cache maintenance. Each
// input makes its own controller, which keeps only a plain pointer back to it. Lists
// come back as IqelWriteData over a recordset of their own, shaped by the system's
// contract of the same name when the repository has one.
//
// The controller does what it is asked; who may ask is decided by the system methods
// over it (system_library.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/com.h"
#include "recordset/server_objects.h"

namespace qel {

class TqelInput;
class TqelRecordset;
class TqelServer;

inline constexpr TGUID IID_IqelServerController{
    0xF8FC116B, 0x0853, 0x4BD4, {0x98, 0x28, 0xE8, 0xDC, 0xC3, 0x93, 0x6B, 0x18}};

class IqelServerController : public IUnknown {
 public:
  virtual void QueryTransactionLog(const char* user_filter, const char* method_filter,
                                   double from, double to, const char* filter_expression,
                                   IqelWriteData** result) = 0;                           // 3
  virtual void GetTaskList(IqelWriteData** result) = 0;                                   // 4
  virtual int32_t CancelTask(int32_t request_id) = 0;                                     // 5
  virtual void StopServer() = 0;                                                          // 6
  virtual void EndOwnSession() = 0;                                                       // 7
  virtual void GetSessionList(IqelWriteData** result) = 0;                                // 8
  virtual void EndSession(const char* session_key) = 0;                                   // 9
  virtual void QueryTransactionBlame(const char* method, const char* key,
                                     IqelWriteData** result) = 0;                         // 10
  virtual void InvalidateCache(const char* cache_tag) = 0;                                // 11
  virtual void RefreshTraceDefinitions(const char* alias) = 0;                            // 12

 protected:
  ~IqelServerController() = default;
};

class TqelServerController final : public RefCounted, public IqelServerController {
 public:
  static constexpr char kTaskListContract[] = "qelsystem.tasks.list";
  static constexpr char kSessionListContract[] = "qelsystem.sessions.list";

  explicit TqelServerController(TqelInput& input) : input_(input) {}

  // The maker TqelInput::SetControllerFactory takes.
  static ComPtr<IUnknown> Make(TqelInput& input);

  // The lists as recordsets, for callers inside the server.
  static std::unique_ptr<TqelRecordset> TaskList(TqelServer& server);
  static std::unique_ptr<TqelRecordset> SessionList(TqelServer& server);

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  void QueryTransactionLog(const char* user_filter, const char* method_filter, double from,
                           double to, const char* filter_expression,
                           IqelWriteData** result) override;
  void GetTaskList(IqelWriteData** result) override;
  int32_t CancelTask(int32_t request_id) override;
  void StopServer() override;
  void EndOwnSession() override;
  void GetSessionList(IqelWriteData** result) override;
  void EndSession(const char* session_key) override;
  void QueryTransactionBlame(const char* method, const char* key, IqelWriteData** result) override;
  void InvalidateCache(const char* cache_tag) override;
  void RefreshTraceDefinitions(const char* alias) override;

 private:
  TqelServer& Server() const;

  TqelInput& input_;
};

}  // namespace qel
