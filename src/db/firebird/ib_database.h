// The database and transaction components of the Firebird back end: an attachment opened
// from a database name and connection parameters ("lc_ctype=", "user_name=",
// "password=", ...), and transactions started from parameter texts ("read_committed",
// "rec_version", "wait", "nowait", "lock_timeout=N", ...). A database whose name is a
// plain path is opened embedded, or through the broker's own Firebird server where the
// master serves the files through one (multi-process mode, foundation/served_firebird.h);
// "host:path" and "host/port:path" reach a server.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "db/firebird/fb_client.h"
#include "foundation/served_firebird.h"

namespace qel {

class TIBSQL;
class TIBCallScope;

class TIBDatabase {
 public:
  TIBDatabase() = default;
  virtual ~TIBDatabase();
  TIBDatabase(const TIBDatabase&) = delete;
  TIBDatabase& operator=(const TIBDatabase&) = delete;

  std::string DatabaseName;
  std::vector<std::string> Params;

  void Open();
  // Detaches; an attachment the server no longer knows is let go all the same.
  void Close();
  bool Connected() const { return attachment_ != nullptr; }
  // A call on the attachment failed in a way that leaves it of no further use (the
  // network or the server went away); cleared by Close.
  bool Lost() const { return lost_.load(); }
  // Asks the server whether the attachment still lives (one round trip); false marks it
  // lost.
  bool Ping();
  // Raises the failure held by the status, noting first whether it lost the attachment.
  [[noreturn]] void RaiseFailure(FbStatus& status);
  Firebird::IAttachment* Attachment() const { return attachment_; }

  // Makes a new database file with the connection's parameters and leaves it attached.
  void CreateDatabase(int32_t page_size = 8192);
  // Drops the attached database file.
  void DropDatabase();

  // Raises the cancellation error in the statement this attachment runs right now. Any
  // thread may call it; nothing happens when no statement runs.
  void CancelOperation();

  // Statements on this database, for the connection's checks and clean-up.
  const std::set<TIBSQL*>& Statements() const { return statements_; }

 private:
  friend class TIBSQL;
  friend class TIBTransaction;
  friend class TIBCallScope;
  void RegisterStatement(TIBSQL* sql) { statements_.insert(sql); }
  void UnregisterStatement(TIBSQL* sql) { statements_.erase(sql); }
  // Brackets a call that runs on the server, so that CancelOperation only reaches work
  // in progress.
  void EnterCall() { ++busy_; }
  void LeaveCall() { --busy_; }
  // With a served route, the server's own user and password replace the entry's.
  std::string BuildDpb(Firebird::IXpbBuilder* builder, const TServedFirebird* served) const;
  // The name the client library opens: DatabaseName, or its file on the served route.
  std::string AttachName(const TServedFirebird* served) const;

  Firebird::IAttachment* attachment_ = nullptr;
  std::atomic<bool> lost_{false};
  std::set<TIBSQL*> statements_;
  std::atomic<int32_t> busy_{0};
  std::mutex cancel_lock_;
};

class TIBTransaction {
 public:
  explicit TIBTransaction(TIBDatabase& database) : database_(&database) {}
  // A transaction still active when freed is committed; a failure of that commit rolls
  // it back.
  virtual ~TIBTransaction();
  TIBTransaction(const TIBTransaction&) = delete;
  TIBTransaction& operator=(const TIBTransaction&) = delete;

  std::string Name;
  std::vector<std::string> Params;

  TIBDatabase& Database() const { return *database_; }
  // Statements bound to this transaction lose it when the transaction is freed.
  void AddStatement(TIBSQL* sql);
  void RemoveStatement(TIBSQL* sql);
  void StartTransaction();
  void Commit();
  void Rollback();
  bool InTransaction() const { return handle_ != nullptr; }
  Firebird::ITransaction* Handle() const { return handle_; }
  // The server's number of the transaction, 0 when none is active. Asked of the server
  // the first time someone wants it (a round trip), not at every start.
  int64_t TransactionId() const;

  // Turns parameter texts into a transaction parameter block; raises on an unknown name.
  static std::string BuildTpb(const std::vector<std::string>& params);

  // Closes the statements' results and unbinds them from this transaction.
  void ReleaseStatements();

 private:
  // Results end with their transaction: close them before it ends.
  void CloseStatements();
  TIBDatabase* database_;
  // A few at a time, bound and unbound at every call: a list that keeps its room.
  std::vector<TIBSQL*> statements_;
  Firebird::ITransaction* handle_ = nullptr;
  mutable int64_t id_ = 0;  // 0 until asked
  // Kept across transactions: a fresh status or parameter buffer is taken from the client
  // library's master under its global lock.
  FbStatus status_;
  std::vector<std::string> tpb_params_;  // what tpb_ was built from
  std::string tpb_;
};

// Marks a call on the server as running for the database's cancellation.
class TIBCallScope {
 public:
  explicit TIBCallScope(TIBDatabase& database) : database_(database) { database_.EnterCall(); }
  ~TIBCallScope() { database_.LeaveCall(); }
  TIBCallScope(const TIBCallScope&) = delete;
  TIBCallScope& operator=(const TIBCallScope&) = delete;

 private:
  TIBDatabase& database_;
};

}  // namespace qel
