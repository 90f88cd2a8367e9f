#include "guard/guard.h"

#include <signal.h>
#include <time.h>

#include <cstdio>
#include <exception>

#include "foundation/log_files.h"
#include "foundation/message_box.h"
#include "foundation/process.h"
#include "foundation/server_settings.h"
#include "guard/conn_impl.h"
#include "guard/guard_caller.h"
#include "guard/guard_lock.h"
#include "guard/guard_login.h"
#include "guard/process_paths.h"
#include "platform/ini_file.h"
#include "platform/message_loop.h"
#include "platform/program.h"
#include "recordset/recordset.h"
#include "recordset/variant_convert.h"
#include "server/control/broker_control.h"
#include "server/control/control_channel.h"
#include "server/sibling_program.h"
#include "server/control/tray_icon.h"
#include "wire/ip_event.h"

namespace qel {
namespace {

constexpr char kBrokerProgram[] = "qelbroker";
constexpr char kConfigurationProgram[] = "vurozozer";
constexpr char kTaskListMethod[] = "qelsystem.tasks.list";
constexpr char kTaskCancelMethod[] = "qelsystem.tasks.cancel";
// Wakes the main thread when an answer of the guard's calls waits.
constexpr uint32_t kAnswerMessage = platform::WM_APP + 1;

void LogEvent(const std::string& text) { WriteLog(0, text); }

// The short date and the long time, as the tray's hint shows them.
std::string FormatTime(std::chrono::system_clock::time_point time) {
  const time_t seconds = std::chrono::system_clock::to_time_t(time);
  tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%d/%m/%Y %H:%M:%S", &local);
  return text;
}

std::string Argument(const std::vector<std::string>& arguments, std::size_t index) {
  return index < arguments.size() ? arguments[index] : std::string();
}

}  // namespace

TGuard::TGuard(std::vector<std::string> arguments)
    : arguments_(std::move(arguments)),
      folder_(platform::ProgramFolder()),
      broker_path_(folder_ + kBrokerProgram),
      port_(Argument(arguments_, 2).empty() ? kDefaultPort : Argument(arguments_, 2)) {}

TGuard::~TGuard() = default;

std::vector<std::string> TGuard::BrokerArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> passed;
  for (std::size_t i = 1; i <= 2; ++i)
    if (!Argument(arguments, i).empty()) passed.push_back(arguments[i]);
  // The broker reads its port only after "-PORT": given so, it listens where the guard
  // calls it.
  if (!Argument(arguments, 2).empty()) {
    passed.push_back("-PORT");
    passed.push_back(arguments[2]);
  }
  return passed;
}

int TGuard::Run() {
  // Before anything else: a second guard must not end the first one's broker.
  const TGuardLock lock(folder_ + kGuardLockFileName);
  if (!lock.Held()) {
    const std::string holder =
        lock.Holder() > 0 ? "process " + std::to_string(lock.Holder()) : "another process";
    std::fprintf(stderr, "qelguard: another guard (%s) already watches the broker of %s\n", holder.c_str(),
                 folder_.c_str());
    LogEvent("GUARD_ALREADY_RUNNING PID:" + std::to_string(lock.Holder()));
    return kExitAnotherGuard;
  }
  // The broker's settings beside it also name the detail of the guard's own lines.
  try {
    SetGlobalLogLevel(TqelServerCfg::LogLevel());
  } catch (const std::exception& error) {
    LogEvent(std::string("GUARD_SETTINGS_ERROR:") + error.what());
  }
  if (IsProcessRunning(broker_path_)) KillProcessesByPath(broker_path_);
  loop_ = std::make_unique<platform::MessageLoop>();
  // From here a stop request waits in the queue: the broker is never left behind. A
  // closed terminal (SIGHUP) stops the guard as SIGTERM does.
  loop_->PostOnSignal(SIGTERM, platform::WM_QUIT);
  loop_->PostOnSignal(SIGINT, platform::WM_QUIT);
  loop_->PostOnSignal(SIGHUP, platform::WM_QUIT);
  StartBroker();
  connections_ = std::make_unique<TGuardConnections>();
  caller_ = std::make_unique<TGuardCaller>(folder_ + kGuardLoginFileName, [this] { loop_->Post(kAnswerMessage); });
  loop_->SetHandler(kAnswerMessage, [this](const platform::TMsg&) { caller_->DeliverAnswers(); });
  LoadTaskRules();
  ShowTray();
  SetWatchTimer(true);
  SetPollTimer(true);
  start_time_ = std::chrono::system_clock::now();
  restart_time_ = start_time_;
  answer_mark_ = platform::GetTickCount();

  platform::TMsg message;
  while (!stop_ && loop_->Get(message)) {
    try {
      loop_->Dispatch(message);
    } catch (const std::exception& error) {
      LogEvent(std::string("GUARD_HANDLER_ERROR:") + error.what());
    }
  }
  LogEvent("SHUTDOWN END_MESSAGE_LOOP");
  tray_->SetIcon("BROKER_STOP");
  StopBroker();
  return 0;
}

void TGuard::StartBroker() {
  broker_ = std::make_unique<TProcess>();
  broker_->SetStopWait(kBrokerStopWait);
  broker_->SetDetached(true);
  spacing_.Started(platform::GetTickCount64());
  broker_->Start(broker_path_, BrokerArguments(arguments_), {}, true, false);
}

void TGuard::ShowTray() {
  menu_ = std::make_unique<TTrayPopupMenu>();
  tray_ = std::make_unique<TKXTrayIcon>();
  auto click = [this](TTrayMenuItem& item) { TrayMenuClick(item); };
  menu_->Add("i2", "Configurar", click);
  menu_->AddSeparator();
  menu_->Add("i0", "Desativar", click);
  tray_->SetIcon("BROKER_PLAY");
  tray_->SetHint("Qel Guardian (broker is down)");
  tray_->SetActive(true);
  tray_->on_mouse_move = [this] { UpdateGuardHint(); };
  tray_->on_dbl_click = [this] { TrayDoubleClick(); };
  tray_->on_terminated = [this] { TrayDoubleClick(); };
  tray_->SetPopupMenu(menu_.get());
  tray_->SetPreventEndSession(true);
  // Without a desktop there is no session end to hold back: the block is only logged.
  LogEvent("BLOCKED_WINDOWS_SHUTDOWN");
}

void TGuard::LoadTaskRules() {
  const std::string path = folder_ + kRuleFileName;
  const std::string problem = TaskRulesFileProblem(path);
  // Once per problem, not at every poll while it lasts.
  if (problem != last_rules_problem_ && !problem.empty()) LogEvent(problem);
  last_rules_problem_ = problem;
  rules_ = problem.empty() ? qel::LoadTaskRules(path) : std::vector<TTaskRule>{};
}

void TGuard::SetWatchTimer(bool enabled) {
  if (!enabled) {
    loop_->KillTimer(watch_timer_);
    return;
  }
  watch_timer_ = loop_->SetTimer(watch_timer_, kWatchInterval, [this](uintptr_t) { WatchBroker(); });
}

void TGuard::SetPollTimer(bool enabled) {
  if (!enabled) {
    loop_->KillTimer(poll_timer_);
    return;
  }
  poll_timer_ = loop_->SetTimer(poll_timer_, kPollInterval, [this](uintptr_t) { PollTasks(); });
}

void TGuard::WatchBroker() {
  SetWatchTimer(false);
  struct TTickEnd {
    TGuard& guard;
    ~TTickEnd() {
      guard.answer_mark_ = platform::GetTickCount();
      guard.SetWatchTimer(true);
    }
  } tick_end{*this};
  const uint32_t silence = platform::GetTickCount() - answer_mark_;
  if (silence > kHeldUpLimit && broker_->IsRunning()) {
    LogEvent("BROKER_NOT_RESPONDING");
    KillProcessesByPath(broker_path_);
    RestartBroker();
    LogEvent("BROKER_NOT_RESPONDING RESTARTED");
    return;
  }
  if (broker_->IsRunning()) return;
  const uint64_t now = platform::GetTickCount64();
  if (!restart_due_) {
    const uint64_t delay = spacing_.DelayAfterEnd(now);
    restart_due_ = now + delay;
    // A broker that could not even be started has no exit code of its own.
    if (broker_->ProcessId() > 0) LogEvent("BROKER_ENDED EXIT_CODE:" + std::to_string(broker_->ExitCode()));
    if (delay > 0) LogEvent("BROKER_RESTART_DELAYED " + std::to_string(delay) + " ms");
  }
  if (now < *restart_due_) return;
  restart_due_.reset();
  KillProcessesByPath(broker_path_);
  LogEvent("BROKER_RESTART");
  RestartBroker();
  LogEvent("BROKER_RESTART END");
}

// A start that fails (the program file missing for a moment) counts as a broker that
// ended at once: the next ticks try again, spaced.
void TGuard::RestartBroker() {
  broker_->Stop(0, true);
  spacing_.Started(platform::GetTickCount64());
  restart_time_ = std::chrono::system_clock::now();
  if (caller_) caller_->NewBroker();
  try {
    broker_->Start(broker_path_, BrokerArguments(arguments_), {}, true, false);
  } catch (const std::exception& error) {
    LogEvent(std::string("BROKER_START_FAILED:") + error.what());
  }
}

void TGuard::PollTasks() {
  LoadTaskRules();
  SetPollTimer(false);
  const bool queued = caller_->CallAsync(TGuardCaller::TCall{
      kTaskListMethod, BrokerAddress(), {}, [this](TqelRecordset& answer) { TaskListAnswer(answer); }});
  // No answer will come to enable the poll again.
  if (!queued) {
    LogEvent("TASK_LIST_NOT_CALLED");
    SetPollTimer(true);
  }
}

void TGuard::TaskListAnswer(TqelRecordset& answer) {
  SetPollTimer(true);
  if (answer.GetError()) {
    // Once per failure, not at every poll while it lasts.
    if (answer.GetErrorMessage() != last_list_error_) LogEvent("TASK_LIST_ERROR:" + answer.GetErrorMessage());
    last_list_error_ = answer.GetErrorMessage();
    return;
  }
  last_list_error_.clear();
  answer_mark_ = platform::GetTickCount();
  const int32_t description = answer.GetFieldIndex("REQUESTDESC");
  const int32_t elapsed = answer.GetFieldIndex("ELLAPSEDTIME");
  const int32_t request_id = answer.GetFieldIndex("requestid");
  if (description < 0 || elapsed < 0 || request_id < 0)
    throw Exception("The task list lacks REQUESTDESC, ELLAPSEDTIME or requestid");
  std::vector<TTaskRow> rows;
  for (answer.First(); !answer.GetEof(); answer.Next()) {
    rows.push_back(TTaskRow{VarToText(answer.GetFieldValue(description)),
                            VarToDouble(answer.GetFieldValue(elapsed)),
                            answer.GetFieldValue(request_id)});
  }
  for (const Variant& id : TasksToCancel(rules_, rows)) CancelTask(id);
}

// The cancel goes to the broker that listed the task: a request id means nothing to
// another broker.
void TGuard::CancelTask(const Variant& request_id) {
  LogEvent("GUARD_CANCEL_TASK ID:" + VarToText(request_id));
  if (!caller_->CallAsync(
          TGuardCaller::TCall{kTaskCancelMethod, BrokerAddress(), {{"requestid", request_id}}, {}}))
    LogEvent("TASK_CANCEL_NOT_CALLED ID:" + VarToText(request_id));
}

void TGuard::TrayMenuClick(TTrayMenuItem& item) {
  const int32_t number = item.name.empty() ? -1 : platform::StrToIntDef(item.name.substr(1), -1);
  if (number == 0) {
    if (MessageBox("Deseja desativar o Broker ?", "Broker", MB_YESNO | MB_ICONQUESTION) == IDYES) {
      stop_ = true;
      loop_->PostQuit(0);
    }
  } else if (number == 2) {
    StartSiblingProgram(kConfigurationProgram, {});
  }
}

void TGuard::TrayDoubleClick() { loop_->PostQuit(0); }

void TGuard::UpdateGuardHint() {
  if (stop_) return;
  std::string hint = "Broker Guard (port " + port_ + ") (started " + FormatTime(start_time_) + ")";
  if (restart_time_ != start_time_) hint += " (restarted " + FormatTime(restart_time_) + ")";
  tray_->SetHint(hint);
}

// The broker is asked to stop through its control target; then freeing its process
// object stops the process (SIGTERM, and a kill after the stop wait). When the message
// cannot be delivered (a broker not yet on the event channel) the process stop still
// follows: a broker the guard started is never left running without its watch. Each wait
// is bounded, so that the whole stop ends within kLongestStop.
void TGuard::StopBroker() {
  if (broker_ && broker_->IsRunning()) {
    try {
      TIPEvent channel(ControlChannelSuffix());
      channel.SetAnswerWait(kStopMessageWait);
      int32_t argument = 0;
      int32_t answer = 0;
      channel.SendMessage(kBrokerControlTarget, kControlStop, argument, answer);
    } catch (const std::exception& error) {
      LogEvent(std::string("GUARD_STOP_MESSAGE_FAILED:") + error.what());
    }
  }
  try {
    broker_.reset();
  } catch (...) {
  }
  try {
    caller_.reset();
    tray_.reset();
    menu_.reset();
    connections_.reset();
  } catch (...) {
  }
  LogEvent("GUARD_STOPPED");
}

}  // namespace qel
