// The master's Firebird server for multi-process mode (see firebird_server.h).
#include "server/firebird_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "foundation/log_files.h"
#include "foundation/process.h"
#include "foundation/secure_random.h"
#include "foundation/served_firebird.h"
#include "server/unfailing.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds each launch, the restarts by Watch as well as the first one that Start waits for.
constexpr auto kListenWait = 30s;
constexpr int kStopWaitMs = 5000;
constexpr char kSecurityDatabase[] = "security3.fdb";

// The installed engine: plugins, messages and character sets the server runs on.
std::string EngineDir() {
  // The variable wins over the known folders and is taken without a check for the engine library;
  // set but empty counts as unset.
  if (const char* dir = std::getenv("QEL_FIREBIRD_ENGINE_DIR"); dir && *dir) return dir;
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/firebird/3.0", "/usr/lib/firebird/3.0"})
    if (fs::exists(fs::path(dir) / "plugins/libEngine12.so")) return dir;
  // Prepare takes the empty text as "no engine" and gives up before it touches the folder.
  return {};
}

// A port of loopback that nobody listens on now.
int FreeLoopbackPort() {
  // Binding with sin_port left at 0 makes the kernel choose a free port, and getsockname reads
  // back which one. A failure at any step leaves 0, which Prepare treats as no port.
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  ::close(socket);
  return port;
}

// Letters first, then hex digits of getrandom's bytes: a value no settings file misreads.
std::string NewPassword() {
  // 16 random bytes give 32 hex digits, so the password has 35 characters with the prefix. The
  // byte 0x4f, for instance, adds "4" from its high half and then "f" from its low half.
  unsigned char bytes[16];
  SecureRandomBytes(bytes, sizeof bytes);
  static const char kDigits[] = "0123456789abcdef";
  std::string password = "qel";
  for (const unsigned char byte : bytes) {
    password += kDigits[byte >> 4];
    password += kDigits[byte & 15];
  }
  return password;
}

// Writes an owner-only file.
bool WritePrivateFile(const fs::path& file, const std::string& text) {
  // The mode given to open counts only when the file is created, and the umask can narrow it; the
  // fchmod below sets the exact mode in either case.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure, as does a failing close. An empty text succeeds with 0
  // bytes written, which is how databases.conf is made.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, 0600);
  return ::close(fd) == 0 && written;
}

// Makes an SQL string literal by doubling each quote: O'Neil becomes 'O''Neil'.
std::string SqlQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// The environment assignments of a program run under the server's folder.
std::vector<std::string> RootEnvironment(const std::string& root) {
  // Both are handed to /usr/bin/env as leading NAME=value arguments, so they apply to the program
  // started and leave this process's own environment alone.
  return {"FIREBIRD=" + root, "FIREBIRD_LOCK=" + root + "/lock"};
}

// Runs isql on the server's folder with the statements on its standard input (never on
// its command line); whether it succeeded. Its output is not kept: it may name values.
bool RunIsql(const std::string& root, const std::vector<std::string>& arguments,
             const std::string& statements) {
  std::vector<std::string> line = RootEnvironment(root);
  // With -b isql stops at the first failing statement and its exit code tells of it, which the
  // result below relies on. -m sends its error messages into the same output, which is drained
  // here.
  line.insert(line.end(), {"isql-fb", "-q", "-b", "-m"});
  line.insert(line.end(), arguments.begin(), arguments.end());
  TProcess isql;
  isql.SetUsePipes(true);
  try {
    isql.Start("/usr/bin/env", line, root, true, false);
    isql.WriteInput(statements);
    // The end of input is what makes isql finish once the statements are done.
    isql.CloseInput();
    char buffer[4096];
    // Read to the end and dropped: isql would block on a full pipe if nobody read it.
    while (isql.ReadOutput(buffer, sizeof buffer) > 0) {
    }
  } catch (const std::exception& error) {
    WriteLog(0, std::string("FIREBIRD_SERVER_NOT_STARTED isql-fb: ") + error.what());
    return false;
  }
  isql.WaitFor(30000);
  return isql.ExitCode() == 0;
}

}  // namespace

TFirebirdServer::TFirebirdServer(std::string program, std::string root)
    : program_(std::move(program)), root_(std::move(root)) {}

// Stop joins the watch thread; destroying a std::thread that is still joinable would end the whole
// process.
TFirebirdServer::~TFirebirdServer() { Stop(); }

// Builds the folder in the order its parts depend on: engine links, port, settings, security
// database, and last the files that tell other processes the port and the password. Runs once per
// Start; restarts by Watch use the same folder, port and password.
bool TFirebirdServer::Prepare() {
  const std::string engine = EngineDir();
  if (engine.empty()) {
    WriteLog(0, "FIREBIRD_SERVER_NOT_STARTED no installed Firebird engine");
    return false;
  }
  std::error_code error;
  fs::remove_all(root_, error);
  fs::create_directories(fs::path(root_) / "lock", error);
  // The folder is closed to other users before any settings or password are written into it.
  if (error || ::chmod(root_.c_str(), 0700) != 0) {
    WriteLog(0, "FIREBIRD_SERVER_NOT_STARTED cannot make the folder " + root_);
    return false;
  }
  // The server looks for its parts under the folder named by FIREBIRD, so the installed ones are
  // linked in there. A part that the installation lacks is skipped.
  for (const char* name : {"plugins", "intl", "lib", "UDF", "firebird.msg", "plugins.conf"}) {
    const fs::path target = fs::path(engine) / name;
    if (fs::exists(target)) fs::create_directory_symlink(target, fs::path(root_) / name, error);
  }
  // Chosen once and written into firebird.conf, so a restarted server comes back at the address
  // its clients already know.
  port_ = FreeLoopbackPort();
  const std::string settings =
      "# Settings of the broker's own server: loopback only, its own users.\n"
      "RemoteBindAddress = 127.0.0.1\n"
      "RemoteServicePort = " + std::to_string(port_) + "\n"
      "SecurityDatabase = " + root_ + "/" + kSecurityDatabase + "\n"
      "AuthServer = Srp\n"
      "UserManager = Srp\n"
      "ServerMode = Super\n";
  const std::string password = NewPassword();
  // firebird.conf has to exist before MakeSecurityDatabase runs, because isql works in this folder
  // and finds the name of the security database in that file. The tests run left to right and stop
  // at the first failure.
  if (port_ == 0 || !WritePrivateFile(fs::path(root_) / "firebird.conf", settings) ||
      !WritePrivateFile(fs::path(root_) / "databases.conf", "") || !MakeSecurityDatabase(password))
    return false;
  // Written last, so the password file appears only after the user with that password has been
  // created.
  return WritePrivateFile(fs::path(root_) / kServedFirebirdPortFile, std::to_string(port_) + "\n") &&
         WritePrivateFile(fs::path(root_) / kServedFirebirdPasswordFile, password + "\n");
}

// Works before the server runs: isql gets a plain path without a host and so opens the file
// through the embedded engine. The first run creates the database, the second connects to it and
// adds the Srp user that clients log in as; it is skipped when the first one fails.
bool TFirebirdServer::MakeSecurityDatabase(const std::string& password) {
  const std::string file = root_ + "/" + kSecurityDatabase;
  const bool made =
      RunIsql(root_, {}, "create database " + SqlQuoted(file) + " user 'SYSDBA';\ncommit;\n") &&
      RunIsql(root_, {"-user", kServedFirebirdUser, file},
              "create user " + std::string(kServedFirebirdUser) + " password " + SqlQuoted(password) +
                  " using plugin Srp;\ncommit;\n");
  if (!made) WriteLog(0, "FIREBIRD_SERVER_NOT_STARTED its security database could not be made");
  ::chmod(file.c_str(), 0600);
  return made;
}

// Starts the program once and waits until it accepts connections. Returns the running process with
// pid_ set, or null after a failed start, an early end, the time limit or a stop. Both the first
// start and each restart go through here, on the watch thread.
std::unique_ptr<TProcess> TFirebirdServer::Launch() {
  // The server ends with this thread (the master killed included): setpriv gives it the
  // parent-death signal, env its folder.
  std::vector<std::string> line;
  // The full line is setpriv --pdeathsig KILL /usr/bin/env FIREBIRD=... FIREBIRD_LOCK=... program.
  // setpriv and env each replace themselves with the next program, so the process id stays the
  // same down to the server. Without setpriv, env is run directly and there is no parent-death
  // signal.
  std::string program = "/usr/bin/env";
  if (fs::exists("/usr/bin/setpriv")) {
    program = "/usr/bin/setpriv";
    line = {"--pdeathsig", "KILL", "/usr/bin/env"};
  }
  for (const std::string& assignment : RootEnvironment(root_)) line.push_back(assignment);
  line.push_back(program_);
  // Opened for appending, so a restart adds to the log of the server that ended.
  const int log = ::open((root_ + "/server.log").c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  auto process = std::make_unique<TProcess>();
  process->SetOutputHandle(log);
  process->SetStopWait(kStopWaitMs);
  try {
    process->Start(program, line, root_, true, false);
  } catch (const std::exception& error) {
    WriteLog(0, std::string("FIREBIRD_SERVER_NOT_STARTED ") + error.what());
    process.reset();
  }
  // This side's descriptor is closed whether or not the start succeeded.
  if (log >= 0) ::close(log);
  if (!process) return nullptr;
  // Listening, and by this server: one that lost the port to another has ended.
  const auto deadline = std::chrono::steady_clock::now() + kListenWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // Tested before Listens, because a connection alone does not tell which program answered on
    // the port.
    if (!process->IsRunning()) break;
    if (Listens()) {
      pid_ = process->ProcessId();
      return process;
    }
    std::unique_lock guard(lock_);
    // Pauses 100 ms between attempts; Stop wakes it at once, so a stop need not sit out the 30
    // seconds.
    if (wake_.wait_for(guard, 100ms, [this] { return stopping_; })) break;
  }
  // Reached when the server ended, did not listen in time or is no longer wanted; what may still
  // run is stopped before null is returned.
  Unfailing([&] { process->Stop(kStopWaitMs, true); });
  return nullptr;
}

// Tries a real connection to the port and closes it again at once.
bool TFirebirdServer::Listens() const {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port_));
  const bool connected =
      ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(socket);
  return connected;
}

bool TFirebirdServer::Start() {
  // An empty setting turns the server off; the false result leaves the caller with the embedded
  // engine.
  if (program_.empty()) {
    WriteLog(0, "FIREBIRD_SERVER_OFF: database files are opened embedded in every process");
    return false;
  }
  if (!fs::exists(program_)) {
    WriteLog(0, "FIREBIRD_SERVER_NOT_FOUND " + program_ +
                    ": database files are opened embedded in every process");
    return false;
  }
  if (!Prepare()) return false;
  // The server is launched on the thread that later watches it, since the parent-death signal
  // follows the thread that started the process. Were it launched by the caller's thread, the
  // server would be killed when that thread ended.
  watch_ = std::thread([this] {
    std::unique_ptr<TProcess> process = Launch();
    {
      std::lock_guard guard(lock_);
      (process ? ready_ : failed_) = true;
    }
    wake_.notify_all();
    if (process) Watch(std::move(process));
  });
  std::unique_lock guard(lock_);
  // Launch reports exactly one of the two flags under the lock, so this wait ends even if the
  // result was set before the wait began.
  wake_.wait(guard, [this] { return ready_ || failed_; });
  // The watch thread has nothing left to do in this case and is joined by Stop. The environment
  // variable is set only past this point, so a failed start does not send other processes to a
  // server that is not there.
  if (failed_) {
    guard.unlock();
    WriteLog(0, "FIREBIRD_SERVER_NOT_STARTED " + program_ + " did not listen on port " +
                    std::to_string(port_));
    return false;
  }
  ::setenv(kServedFirebirdVariable, root_.c_str(), 1);
  WriteLog(0, "FIREBIRD_SERVER_STARTED PID:" + std::to_string(pid_.load()) +
                  " ADDRESS:127.0.0.1/" + std::to_string(port_));
  return true;
}

// Starts the server again whenever it ends, until the stop; a server that cannot be had
// is tried again every second.
void TFirebirdServer::Watch(std::unique_ptr<TProcess> process) {
  for (;;) {
    {
      std::unique_lock guard(lock_);
      // Serves as both the pause between two checks of the process and the place where a stop is
      // noticed.
      if (wake_.wait_for(guard, 200ms, [this] { return stopping_; })) break;
    }
    if (process && process->IsRunning()) continue;
    if (process) {
      WriteLog(0, "FIREBIRD_SERVER_ENDED PID:" + std::to_string(process->ProcessId()) +
                      " EXIT_CODE:" + std::to_string(process->ExitCode()));
      // ProcessId gives 0 from here until Launch has a listening server again.
      pid_ = 0;
      process.reset();
    }
    process = Launch();
    if (process)
      WriteLog(0, "FIREBIRD_SERVER_RESTARTED PID:" + std::to_string(pid_.load()));
    else {
      std::unique_lock guard(lock_);
      // The result is not needed: the wait at the head of the loop tests stopping_ again.
      wake_.wait_for(guard, 1s, [this] { return stopping_; });
    }
  }
  // The server is stopped by the thread that started it, and Stop returns only after this has been
  // done.
  if (process) Unfailing([&] { process->Stop(kStopWaitMs, true); });
  pid_ = 0;
}

void TFirebirdServer::Stop() {
  {
    std::lock_guard guard(lock_);
    // Set under the lock so that a thread between testing the flag and going to sleep cannot miss
    // the wake-up. The flag is not set back, so this ends the use of the object.
    stopping_ = true;
  }
  wake_.notify_all();
  // Does nothing when Start made no thread or when Stop has already run, so the destructor may
  // follow an explicit Stop.
  if (watch_.joinable()) watch_.join();
}

}  // namespace qel
