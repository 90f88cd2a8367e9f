// The broker's process-wide server settings. They are read once, from the section SERVER
// of "qelserver.ini" in the program's folder or, when that file does not exist, from the
// user's registry key SOFTWARE\TARVELL\VOXT\SERVER, and never change afterwards. Every
// missing or unconvertible value keeps its default; nothing is ever reported.
#pragma once

#include <cstdint>
#include <string>

namespace qel {

class TqelServerCfg {
 public:
  TqelServerCfg() = delete;

  // Loads the settings from the program's folder. The first getter does it when nobody
  // did; after that the values are only read, from any thread.
  static void ReadServerSettings();
  // Loads them from another folder (ending in '/'), in place of the program's folder.
  static void ReadServerSettings(const std::string& folder);

  static int32_t TaskGovernorInterval();
  static bool DebugMem();
  static int32_t LogLevel();
  static uint16_t MaxTasks();
  static uint16_t MaxWorkers();
  static bool CacheEnabled();
  // Bytes of cached answers each broker process keeps in memory (cache_memory_limit; 0: none).
  static int32_t CacheMemoryLimit();
  static int32_t ProcessRecycleLimit();
  static int32_t ProcessRecycleTimeLimit();
  static int32_t ProcessRecycleMemLimit();
  static int32_t Priority();
  static int32_t MaxBandwidth();
  static int32_t LogSizeLimit();
  static uint8_t MultiProcessMode();
  static std::string ForceCounterAddress();
  static int32_t MaxDB();
  static bool ForceCompatibility();
  static bool UseBufferManager();
  static bool HTTP();
  // The password of a data source whose entry names none (key DefaultDBPassword).
  static std::string DefaultDBPassword();
  // Comma list of method name patterns ("*" any text) a client that has not logged in may
  // call (file only; empty: none).
  static std::string AnonymousMethods();
  // The data source the broker runs the application's security methods on when it checks
  // a login (file only; empty: the broker's default for the method's library).
  static std::string SecurityDataSource();
  // The Firebird server program that serves the database files of plain-path data sources
  // in multi-process mode (file only; "/usr/sbin/firebird" unless set, empty: none, the
  // files are then opened embedded in every process).
  static std::string FirebirdServer();
  // Client connections of the binary port served at once (max_connections; 0, the
  // default, derives it from the process's descriptor limit); seconds a connection may
  // stay idle (connection_idle_limit, two hours) and seconds a new one may stay before
  // its first package (silent_connection_limit, 60). Read from the file only.
  static int32_t MaxConnections();
  static int32_t ConnectionIdleLimit();
  static int32_t SilentConnectionLimit();
  // Bounds of the session list (0: none), read from the file only: sessions made from one
  // peer address (sessions_per_address, 1000), sessions without a login
  // (anonymous_sessions, 2000) and sessions overall (max_sessions, 10000).
  static int32_t SessionsPerAddress();
  static int32_t AnonymousSessions();
  static int32_t MaxSessions();
  // node children the JavaScript bridge runs at most, all processes of the broker
  // together, one per concurrent call (javascript_processes; 0, the default, one per
  // processor core). File only.
  static int32_t JavaScriptProcesses();
  // Seconds a JavaScript call may run before its node child is ended and the call fails
  // (javascript_call_limit, 300; 0: no limit). File only.
  static int32_t JavaScriptCallLimit();
  // Seconds a pooled database connection may stay idle before it is closed
  // (db_idle_limit, 300; 0 keeps idle connections open). File only.
  static int32_t DbIdleLimit();
  // Whether the broker publishes its interface libraries in "files/apps/" for client
  // programs to bring up to date (publish_libraries, off: the file port answers without a
  // login, and a library carries its methods' command texts). File only.
  static bool PublishLibraries();
};

}  // namespace qel
