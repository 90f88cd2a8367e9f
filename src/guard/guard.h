// qelguard's main block: it keeps the broker of its own folder running. It starts
// "qelbroker" from its folder (after ending any broker left running from there), shows
// its tray icon (without a desktop: its state goes to the log), and runs two timers on
// its main thread's message loop: every second the watch starts the broker again when
// its process has ended (spaced when it keeps ending at once, TRestartSpacing), or kills
// and restarts it when the watch itself was held up for over a minute (a suspended
// machine); every ten seconds the poll lists the broker's tasks and cancels those that
// break the rules of "qelguard.ini" (task_rules.h). SIGTERM, SIGINT, SIGHUP, the tray's
// "Desativar" or a double click end the loop; the guard then stops the broker in order
// (the broker's stop message on the event channel, then the process's own stop) and ends,
// within kLongestStop. The broker runs in a session of its own, so that signals of the
// guard's terminal reach the guard alone and the broker is stopped in that order. One
// guard runs per folder (guard_lock.h): a second one ends at once.
//
// Command line: qelguard [first [port]]. Both go to the broker unchanged; the second is
// the broker's port (6015 when empty), which the broker is also given as "-PORT port" so
// that the broker listens where the guard calls it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "guard/restart_spacing.h"
#include "guard/task_rules.h"
#include "foundation/variant.h"

namespace qel {

namespace platform {
class MessageLoop;
}  // namespace platform

class TProcess;
class TKXTrayIcon;
class TTrayPopupMenu;
struct TTrayMenuItem;
class TqelRecordset;
class TGuardCaller;
class TGuardConnections;

class TGuard {
 public:
  static constexpr uint32_t kWatchInterval = 1000;
  static constexpr uint32_t kPollInterval = 10000;
  // A watch tick this late after the last sign of life means the guard was held up.
  static constexpr uint32_t kHeldUpLimit = 60000;
  static constexpr int kBrokerStopWait = 20000;
  // How long the guard's stop waits for the broker's answer to its stop message.
  static constexpr uint32_t kStopMessageWait = 10000;
  // The longest stop: the message's wait, the broker's own stop and the kill after it.
  static constexpr int kLongestStop = static_cast<int>(kStopMessageWait) + kBrokerStopWait + 5000;
  // The exit code of a guard that found another guard running for its folder.
  static constexpr int kExitAnotherGuard = 2;
  static constexpr char kDefaultPort[] = "6015";
  static constexpr char kRuleFileName[] = "qelguard.ini";

  // arguments[0] is the program; the program's folder holds the broker.
  explicit TGuard(std::vector<std::string> arguments);
  ~TGuard();
  TGuard(const TGuard&) = delete;
  TGuard& operator=(const TGuard&) = delete;

  // Runs the guard to its end and answers the exit code. Raises when the broker cannot
  // be started at all.
  int Run();

  // The broker's arguments for the guard's command line.
  static std::vector<std::string> BrokerArguments(const std::vector<std::string>& arguments);

 private:
  void StartBroker();
  void ShowTray();
  void LoadTaskRules();
  void WatchBroker();
  // Stops the broker process (at once) and starts it again.
  void RestartBroker();
  void PollTasks();
  void TaskListAnswer(TqelRecordset& answer);
  void CancelTask(const Variant& request_id);
  void TrayMenuClick(TTrayMenuItem& item);
  void TrayDoubleClick();
  void UpdateGuardHint();
  void StopBroker();
  void SetWatchTimer(bool enabled);
  void SetPollTimer(bool enabled);
  std::string BrokerAddress() const { return "localhost:" + port_; }

  const std::vector<std::string> arguments_;
  const std::string folder_;
  const std::string broker_path_;
  const std::string port_;

  std::unique_ptr<platform::MessageLoop> loop_;
  std::unique_ptr<TGuardConnections> connections_;
  std::unique_ptr<TProcess> broker_;
  std::unique_ptr<TTrayPopupMenu> menu_;
  std::unique_ptr<TKXTrayIcon> tray_;
  std::unique_ptr<TGuardCaller> caller_;
  std::vector<TTaskRule> rules_;
  std::string last_list_error_;
  std::string last_rules_problem_;
  TRestartSpacing spacing_;
  std::optional<uint64_t> restart_due_;  // a spaced restart waits until this tick

  bool stop_ = false;
  std::chrono::system_clock::time_point start_time_;
  std::chrono::system_clock::time_point restart_time_;
  uint32_t answer_mark_ = 0;
  uintptr_t watch_timer_ = 0;
  uintptr_t poll_timer_ = 0;
};

}  // namespace qel
