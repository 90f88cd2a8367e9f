// The entry to the Firebird client library: its master interface, the private engine root
// that embedded attachments run under, the status checks that turn a failed call into an
// EIBInterBaseError, and the conversions between the library's dates and the system's.
//
// The engine root must be set before the library reads its configuration (its first
// call): a folder holding our own firebird.conf (ServerMode = SuperClassic, so several
// processes may attach one database file at once) beside links to the installed plugins,
// messages and character sets.
#pragma once

#include <firebird/Interface.h>

#include <cstdint>
#include <string>

#include "foundation/exception.h"

namespace qel {

// A failure reported by the client library or the server: the ISC error code (the first
// code of its status vector), the SQL code, the five-letter SQL state the status vector
// maps to (empty when none was given) and the library's message text.
class EIBInterBaseError : public Exception {
 public:
  EIBInterBaseError(const std::string& message, int64_t ib_error_code, int32_t sql_code,
                    std::string class_name = "EIBInterBaseError", bool connection_lost = false,
                    std::string sql_state = {})
      : Exception(message, std::move(class_name)),
        ib_error_code_(ib_error_code),
        sql_code_(sql_code),
        connection_lost_(connection_lost),
        sql_state_(std::move(sql_state)) {}
  int64_t IBErrorCode() const { return ib_error_code_; }
  int32_t SQLCode() const { return sql_code_; }
  const std::string& SqlState() const { return sql_state_; }
  // The attachment is of no further use: the network failed or the server (or the
  // database) shut down. Any code of the status vector may tell it, not only the first.
  bool ConnectionLost() const { return connection_lost_; }

 private:
  int64_t ib_error_code_;
  int32_t sql_code_;
  bool connection_lost_;
  std::string sql_state_;
};

// Whether an ISC code says that the attachment is lost.
bool IsConnectionLostCode(int64_t ib_error_code);

// ISC codes the back end tells apart.
constexpr int64_t kIscCancelled = 335544794;
constexpr int64_t kIscUniqueKeyViolation = 335544665;
constexpr int64_t kIscNoDup = 335544349;
constexpr int64_t kIscNoPrivilege = 335544352;
constexpr int64_t kIscReadOnlyTransaction = 335544361;  // a write in a read-only transaction
constexpr int64_t kIscDeadlock = 335544336;              // also an update conflict after a wait
constexpr int64_t kIscLockConflict = 335544345;

// Makes sure the process uses a private engine root (unless FIREBIRD is already set) and
// returns the folder in use. Safe to call more than once; the first call decides.
std::string PrepareEngineRoot();
// The folder PrepareEngineRoot makes when FIREBIRD is not set: one per installation, so
// that the engine's lock files (its start-up lock among them) are shared only by the
// processes of one program folder, never by every broker of the user. It lies in the
// program's folder, or, where that cannot be written, in the runtime folder under a name
// made from the program folder's path.
std::string DefaultEngineRootPath();

// Brackets a call that may attach: the client library installs SIGINT and SIGTERM
// handlers of its own at its first attachment, which would shut the library down from a
// thread of its own while the program is still ending its work. The program's handlers
// are put back, so that its own shutdown (ShutDownClientLibrary last) is the only one.
class TKeepProcessSignals {
 public:
  TKeepProcessSignals();
  ~TKeepProcessSignals();
  TKeepProcessSignals(const TKeepProcessSignals&) = delete;
  TKeepProcessSignals& operator=(const TKeepProcessSignals&) = delete;

 private:
  bool active_ = false;
};

// Ends every attachment the library still holds and stops its threads, waiting at most
// the time given; called once, as the process ends.
void ShutDownClientLibrary(uint32_t timeout_ms);

// The library's master interface; prepares the engine root on first use.
Firebird::IMaster* FbMaster();
Firebird::IUtil* FbUtil();
Firebird::IProvider* FbProvider();

// A status object of one thread's call sequence: Check() raises the failure of the last
// call and makes the object ready for the next.
class FbStatus {
 public:
  FbStatus();
  ~FbStatus();
  FbStatus(const FbStatus&) = delete;
  FbStatus& operator=(const FbStatus&) = delete;

  Firebird::CheckStatusWrapper* operator&() { return &wrapper_; }
  Firebird::CheckStatusWrapper* get() { return &wrapper_; }
  bool Failed() const;
  void Check();
  void Clear() { wrapper_.init(); }
  // Raises the failure held (call only when Failed()).
  [[noreturn]] void Raise();

 private:
  Firebird::IStatus* status_;
  Firebird::CheckStatusWrapper wrapper_;
};

// Dates: the library counts days from 17 November 1858 and time in 1/10000 s; the
// system's date-time counts days from 30 December 1899 as a double.
constexpr int32_t kIscDateDelphiOffset = 15018;   // ISC_DATE of 30 December 1899
constexpr int32_t kIscDateDayNumberOffset = 678576;  // day number (1 Jan 0001 = 1) minus ISC_DATE
double IscDateToDateTime(ISC_DATE date);
double IscTimeToDateTime(ISC_TIME time);
double IscTimestampToDateTime(ISC_DATE date, ISC_TIME time);
// Splits a date-time into the library's date and time, rounded to the millisecond.
void DateTimeToIsc(double value, ISC_DATE& date, ISC_TIME& time);

}  // namespace qel
