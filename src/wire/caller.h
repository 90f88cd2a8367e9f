// The entry through which code deep inside a running request (the script engine, the input
// object's CallMethod) calls another broker method: the request's command installs its own
// hook here, and nested calls reach the same pipeline without knowing the command.
#pragma once

#include <memory>
#include <string>

namespace qel {

class TqelRecordset;
class TqelSession;

class TqelCaller {
 public:
  // (user data, the caller, parameters, context text, new pool, in/out session, out result)
  using TCallProc = void (*)(void* user_data, TqelCaller& caller, TqelRecordset& params,
                             const std::string& context, bool new_pool, TqelSession*& session,
                             std::unique_ptr<TqelRecordset>& result);

  TqelCaller() = default;
  TqelCaller(TCallProc proc, void* user_data) : proc_(proc), user_data_(user_data) {}

  TCallProc Proc() const { return proc_; }
  void* UserData() const { return user_data_; }
  void SetProc(TCallProc proc, void* user_data) {
    proc_ = proc;
    user_data_ = user_data;
  }

  // Runs the hook with these arguments; raises Exception "No method call handler" when
  // none is installed.
  void Invoke(TqelRecordset& params, const std::string& context, bool new_pool,
              TqelSession*& session, std::unique_ptr<TqelRecordset>& result);

 private:
  TCallProc proc_ = nullptr;
  void* user_data_ = nullptr;
};

}  // namespace qel
