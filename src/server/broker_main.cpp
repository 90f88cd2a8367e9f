#include "server/broker_main.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <thread>

#include "server/unfailing.h"
#include "foundation/log_files.h"
#include "foundation/message_box.h"
#include "foundation/process.h"
#include "foundation/server_settings.h"
#include "foundation/udp.h"
#include "contract/interface_registry.h"
#include "platform/ini_file.h"
#include "platform/message_loop.h"
#include "platform/named_mutex.h"
#include "platform/program.h"
#include "server/control/broker_control.h"
#include "server/control/broker_tray.h"
#include "server/control/control_channel.h"
#include "server/control/system_library.h"
#include "server/broker_units.h"
#include "server/counters/counter_generator.h"
#include "server/files/library_publisher.h"
#include "server/seams/data_pool_services.h"
#include "server/seams/http_gateway_services.h"
#include "server/counters/nsu_config.h"
#include "server/counters/nsu_server.h"
#include "server/port/socket_listener.h"
#include "server/server.h"
#include "server/sibling_program.h"
#include "server/workers/master_watch.h"
#include "wire/locator_server.h"
#include "wire/wire_call.h"

namespace qel {
namespace {

constexpr char kAnotherInstance[] = "qelBroker can not start. Another instance is already active";
constexpr char kMessengerProgram[] = "qelMessenger";
// The tray's "Reiniciar" command, also reached by SIGUSR1.
constexpr uint32_t kRestartCommand = platform::WM_APP + 3;
// Windows ends the loop on WM_ENDSESSION only on workstation editions; a server here
// counts as a server edition, where only WM_QUIT ends it.
constexpr uint32_t kEndSessionMessage = 0;
// How long the exit waits for the log writer to write what is queued.
constexpr uint32_t kLogFlushWait = 5000;
// How long a worker whose pipe closed waits to see whether its master ended: a stopping
// master keeps running until its workers are gone, so a stop costs the worker this much.
constexpr int32_t kMasterEndWaitMs = 100;

void Log(const std::string& text) {
  WriteLog(0, text);
}

void LogNotAvailable(const std::string& service) {
  Log("SERVICE_NOT_AVAILABLE " + service);
}

void CloseLogs() {
  FlushAsyncLogWriter(kLogFlushWait);
  StopAsyncLogWriter();
  CloseAllLogs();
}

}  // namespace

TBrokerMain::TBrokerMain(std::vector<std::string> arguments)
    : arguments_(std::move(arguments)), line_(TBrokerCommandLine::Parse(arguments_)) {}

TBrokerMain::~TBrokerMain() = default;

uint32_t TBrokerMain::InstanceMutexWait() {
  const char* text = std::getenv("QEL_INSTANCE_MUTEX_WAIT_MS");
  if (!text) return kInstanceMutexWait;
  const auto value = platform::IniFile::ParseInteger(text);
  return value && *value >= 0 ? static_cast<uint32_t>(*value) : kInstanceMutexWait;
}

std::string TBrokerMain::InstanceMutexName(int32_t port) {
  return "QEL_BROKER_PROCESS_MUTEX" + std::to_string(port);
}

std::string TBrokerMain::MessengerMutexName(int32_t port) {
  return "QEL_MESSENGER_PROCESS_MUTEX" + std::to_string(port);
}

std::string TBrokerMain::WorkerText() const {
  return std::to_string(line_.worker_number);
}

int TBrokerMain::Run() {
  // A worker ends with its master from its first moment: its start-up (the module
  // initializers among it) may run long.
  if (!line_.IsMaster()) master_watch_ = std::make_unique<TMasterWatch>(line_.master_pid);
  StartBrokerUnits();
  if (line_.IsMaster()) {
    // Taken before anything else, so that a stop request during start-up is handled in
    // order once the loop runs.
    loop_ = std::make_unique<platform::MessageLoop>();
    loop_->PostOnSignal(SIGTERM, platform::WM_QUIT);
    loop_->PostOnSignal(SIGINT, platform::WM_QUIT);
    loop_->PostOnSignal(SIGUSR1, kRestartCommand);
    loop_->SetHandler(kRestartCommand, [this](const platform::TMsg&) { RequestRestart(); });
  }
  if (!StartUp()) {
    CloseLogs();
    return exit_code_;
  }
  if (line_.IsMaster()) RunMessageLoop();
  // A worker is here once its pipe closed: stopped by its master, or left by one that died.
  if (master_watch_) master_watch_->EndIfMasterEnds(kMasterEndWaitMs);
  ShutDown();
  return exit_code_;
}

bool TBrokerMain::StartUp() {
  Log("STARTING_BROKER");
  if (line_.register_urls) {
    if (THttpGatewayFactory* factory = HttpGatewayFactory())
      factory->RegisterUrls(line_.base_port + kHttpPortOffset, line_.base_port + kHttpsPortOffset);
    else
      LogNotAvailable("HTTP_GATEWAY (no URLs reserved)");
    return false;
  }
  if (line_.IsMaster()) {
    if (!TakeInstanceMutex()) return false;
    if (!CheckCounterSettings()) return false;
  } else {
    DisableMessageBoxes();
    DataPoolServices().SetIsWorkerProcess(true);
  }
  // Library files are read as a server reads them: with the methods' command texts (the
  // scripts), and as they lie in the program's folder, never fetched from elsewhere.
  SetCommandTextsEnabled(true);
  // Scripts draw their keys from this installation's counter service, on the port's + 2.
  SetDefaultCounterPort(line_.base_port + kCounterPortOffset);
  server_ = std::make_unique<TqelServer>();
  RegisterSystemLibrary();
  SetLocalLibraries(true);
  // Client programs fetch the libraries from "files/apps/" when the settings publish them.
  if (line_.IsMaster()) RefreshPublishedLibraries();
  if (line_.IsMaster()) StartMasterServices();
  if (line_.process_mode_given) server_->SetProcessMode(line_.process_mode);
  // The HTTP gateway's ports are opened before the binary port: a broker that cannot have
  // them ends before it has served anyone (whoever started it sees it end), and one that
  // has them answers there from its start on.
  if (line_.IsMaster() && !OpenHttpGateway()) {
    exit_code_ = kExitNoListener;
    stop_ = true;
    return true;
  }
  if (!StartServer() && line_.IsMaster() && !server_->SocketListener().Active()) {
    // A master without its port serves nobody: it ends with an error rather than stay up
    // unreachable. The shutdown stops what had started.
    exit_code_ = kExitNoListener;
    stop_ = true;
    return true;
  }
  if (line_.IsMaster()) {
    Log("BROKER_STARTED");
    if (gateway_) {
      Log("STARTING_HTTP_SERVER");
      gateway_->Serve();
    }
  }
  return true;
}

bool TBrokerMain::TakeInstanceMutex() {
  instance_mutex_ = std::make_unique<platform::NamedMutex>(InstanceMutexName(line_.base_port));
  if (instance_mutex_->WaitFor(InstanceMutexWait())) return true;
  Log(kAnotherInstance);
  std::fprintf(stderr, "%s\n", kAnotherInstance);
  exit_code_ = kExitAnotherInstance;
  return false;
}

bool TBrokerMain::CheckCounterSettings() {
  try {
    NsuConfig::Check();
    return true;
  } catch (const std::exception& error) {
    Log(std::string("ERROR_STARTING_BROKER:") + error.what());
    std::fprintf(stderr, "%s\n", error.what());
    exit_code_ = kExitBadSettings;
    return false;
  }
}

void TBrokerMain::StartMasterServices() {
  Log("STARTING_LOCATOR");
  StartCounterService();
  StartLocator();
  if (!line_.started_by_guard)
    tray_ = std::make_unique<TBrokerTray>(
        *server_, TBrokerTrayHooks{[this] { RequestStop(); }, [this] { RequestRestart(); },
                                   [this](bool pause) { SetPaused(pause); }, line_.base_port});
  control_ = std::make_unique<TBrokerControl>(
      *server_, TBrokerControlHooks{[this] { RequestStop(); }, [this] { StopCounterService(); },
                                    [this] { StartCounterService(); },
                                    [this](bool paused) { if (tray_) tray_->ShowPause(paused); }});
  channel_ = TBrokerControlChannel::Open(*control_);
  StartMessenger();
}

void TBrokerMain::StartLocator() {
  TLocatorRules rules;
  rules.program_folder = platform::ProgramFolder();
  rules.files_folder = rules.program_folder + "files/";
  rules.priority = TqelServerCfg::Priority();
  rules.local_names = LocalHostNames();
  rules.own_address = TUdp::GetLocalAddress();
  if (rules.own_address.empty()) rules.own_address = "127.0.0.1";
  // A broker kept on loopback (QEL_LISTEN_ADDRESS) keeps its locator there too. On any other
  // address the locator listens on every address: a datagram socket bound to one unicast
  // address never receives the broadcasts that clients find their broker by.
  const char* listen = std::getenv("QEL_LISTEN_ADDRESS");
  const bool loopback = listen != nullptr && (std::string_view(listen).starts_with("127.") ||
                                              std::string_view(listen) == "localhost");
  const char* address = loopback ? listen : nullptr;
  // The broker serves on without its locator when the datagram socket cannot be made.
  try {
    locator_ = std::make_unique<TqelLocatorServer>(static_cast<uint16_t>(line_.base_port),
                                                   std::move(rules), address != nullptr ? address : "");
  } catch (const std::exception& error) {
    Log(std::string("LOCATOR_ERROR:") + error.what());
  }
}

void TBrokerMain::StartCounterService() {
  std::lock_guard lock(counter_service_mutex_);
  if (counter_service_) return;
  // Ranges come from the database through the data pool; without one, counters that need
  // a new range fail with a clear error.
  // The broker serves on without counters when the service cannot start (its counter
  // file held by another broker, for one); the log says why.
  try {
    counter_service_ = std::make_unique<TqelNsuServer>(
        line_.base_port + kCounterPortOffset, NsuConfig::CounterPath(), NsuConfig::RangeLow(),
        NsuConfig::RangeHigh(), DataPoolServices().CreateNsuRangeStore());
  } catch (const std::exception& error) {
    Log(std::string("NSU_CRITICAL_ERROR:") + error.what());
  }
}

void TBrokerMain::StopCounterService() {
  std::lock_guard lock(counter_service_mutex_);
  counter_service_.reset();
}

void TBrokerMain::StartMessenger() {
  const int32_t port = line_.base_port + 1;
  {
    platform::NamedMutex messenger(MessengerMutexName(port));
    messenger_free_ = messenger.WaitFor(kMessengerMutexWait);
  }
  if (messenger_free_ && !line_.no_messenger)
    StartSiblingProgram(kMessengerProgram, {"-PORT", std::to_string(port)});
}

bool TBrokerMain::StartServer() {
  if (line_.IsMaster()) {
    Log("STARTING_TCP_LISTENER");
    server_->SetListenerPort(line_.base_port);
  } else {
    Log("STARTING_IPC_LISTENER");
    server_->SetWorkerNumber(line_.worker_number);
  }
  try {
    server_->Start();
    return true;
  } catch (const std::exception& error) {
    Log(std::string("ERROR_STARTING_BROKER:") + error.what());
    if (line_.IsMaster()) {
      std::fprintf(stderr, "%s\n", error.what());
      MessageBox(error.what(), "Erro", MB_ICONERROR);
    }
    return false;
  }
}

bool TBrokerMain::OpenHttpGateway() {
  if (!TqelServerCfg::HTTP()) return true;
  Log("OPENING_HTTP_PORTS");
  THttpGatewayFactory* factory = HttpGatewayFactory();
  if (!factory) {
    LogNotAvailable("HTTP_GATEWAY (running without HTTP)");
    return true;
  }
  // The gateway's ports follow the broker's.
  server_->SetListenerPort(line_.base_port);
  try {
    gateway_ = factory->Create(*server_);
    return true;
  } catch (const std::exception& error) {
    Log(std::string("ERROR_STARTING_BROKER:") + error.what());
    std::fprintf(stderr, "%s\n", error.what());
    return false;
  }
}

void TBrokerMain::RunMessageLoop() {
  while (!stop_) {
    platform::TMsg msg;
    if (!loop_->Peek(msg, true)) {
      loop_->Wait();
      continue;
    }
    if (msg.message == platform::WM_QUIT ||
        (kEndSessionMessage != 0 && msg.message == kEndSessionMessage)) {
      Log("QUIT_MESSAGE_RECEIVED");
      stop_ = true;
      continue;
    }
    try {
      loop_->Dispatch(msg);
    } catch (const std::exception& error) {
      Log("MAIN_MESSAGE_LOOP_ERROR WMSG:" + std::to_string(msg.message) + " ERROR:" + error.what());
    }
  }
}

void TBrokerMain::RequestStop() {
  stop_ = true;
  // Wakes the loop so that it sees the flag now, not at some later message.
  if (loop_) loop_->Post(platform::WM_NULL);
}

void TBrokerMain::SetPaused(bool pause) {
  int32_t answer = 0;
  int32_t argument = 0;
  if (control_) control_->Handle(pause ? kControlPause : kControlResume, answer, argument);
}

void TBrokerMain::RequestRestart() {
  restart_ = true;
  stop_ = true;
  loop_->PostQuit(0);
}

void TBrokerMain::StartShutdownWatchdog() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(kShutdownLimit));
    // The logs may be half closed: standard error is what is sure to be there.
    static const char text[] = "BROKER_EXIT_FORCED: the shutdown took too long\n";
    (void)!::write(STDERR_FILENO, text, sizeof text - 1);
    std::_Exit(kExitForced);
  }).detach();
}

void TBrokerMain::ShutDown() {
  stop_ = true;
  StartShutdownWatchdog();
  if (tray_) tray_->ShowStopping();
  try {
    // Web clients are answered at once while the calls running now end: the stop cancels
    // them and lets no call wait for the server's parts, which go after the gateway.
    SetCallsStopping(true);
    if (gateway_) gateway_->BeginStop();
    if (server_) server_->BeginStop();
    Log("STOPPING_HTTP_SERVER " + WorkerText());
    gateway_.reset();
    // The control channel goes before the server: its thread must not reach a freed one.
    channel_.reset();
    control_.reset();
    Log("STOPPING_BROKER " + WorkerText());
    server_.reset();
    Log("STOPPING_LOCATOR " + WorkerText());
    locator_.reset();
    Log("STOPPING_NSU " + WorkerText());
    StopCounterService();
    tray_.reset();
  } catch (...) {
  }
  instance_mutex_.reset();
  // A broker that ends with an error says which, as its exit code does.
  Log("BROKER_EXIT " + WorkerText() +
      (exit_code_ != kExitOk ? " EXIT_CODE:" + std::to_string(exit_code_) : std::string()));
  CloseLogs();
  if (restart_) Unfailing([this] { Restart(); });
}

void TBrokerMain::Restart() const {
  auto process =
      TProcess::CreateQuoted(platform::ProgramPath(), false, false, line_.restart_arguments);
  process->SetStopOnFree(false);
}

}  // namespace qel
