// Attachments and transactions over the client library's object interfaces.
#include "db/firebird/ib_database.h"

#include "db/firebird/ib_sql.h"

#include <ibase.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>


namespace qel {
namespace {

using Firebird::IXpbBuilder;

// Owns a parameter-block builder of the library.
class XpbBuilder {
 public:
  // Check throws on failure, and since the constructor has not finished, the destructor does not
  // run and dispose is never called on a missing builder.
  explicit XpbBuilder(unsigned kind) {
    FbStatus status;
    builder_ = FbUtil()->getXpbBuilder(&status, kind, nullptr, 0);
    status.Check();
  }
  ~XpbBuilder() { builder_->dispose(); }
  XpbBuilder(const XpbBuilder&) = delete;
  XpbBuilder& operator=(const XpbBuilder&) = delete;
  IXpbBuilder* operator->() const { return builder_; }
  IXpbBuilder* get() const { return builder_; }

  // Copies the finished block out, so the result outlives the builder. The length is passed
  // explicitly because the block is binary and may hold zero bytes.
  std::string Bytes() {
    FbStatus status;
    const unsigned length = builder_->getBufferLength(&status);
    const unsigned char* buffer = builder_->getBuffer(&status);
    status.Check();
    return std::string(reinterpret_cast<const char*>(buffer), length);
  }

 private:
  IXpbBuilder* builder_;
};

// Splits at the first '='; only the name is lowercased and loses trailing spaces, while the value
// is kept exactly as written. "Lock_Timeout =10" gives "lock_timeout" and "10"; "wait" has no '=',
// so the whole text is the name and the value is empty.
void SplitParam(const std::string& text, std::string& name, std::string& value) {
  const auto eq = text.find('=');
  name = text.substr(0, eq);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  value = eq == std::string::npos ? std::string() : text.substr(eq + 1);
}

}  // namespace

// Statements are orphaned before the attachment goes. The loop walks a copy of the set, so a
// statement that unregisters itself meanwhile does not invalidate the iteration.
TIBDatabase::~TIBDatabase() {
  // Statements that outlive the database keep their object but lose the server's.
  for (TIBSQL* sql : std::set<TIBSQL*>(statements_)) sql->Orphan();
  // A destructor must not let an exception out, or the process terminates.
  try {
    Close();
  } catch (...) {
    // Freed with the attachment lost: the library has already let it go.
  }
}

std::string TIBDatabase::BuildDpb(IXpbBuilder* builder, const TServedFirebird* served) const {
  FbStatus status;
  for (const auto& param : Params) {
    std::string name, value;
    SplitParam(param, name, value);
    // The replacement comes before the value is inserted, so on the served route the entry's own
    // user and password never enter the block.
    if (served && (name == "user_name" || name == "user")) value = kServedFirebirdUser;
    if (served && name == "password") value = served->password;
    if (name == "user_name" || name == "user")
      builder->insertString(&status, isc_dpb_user_name, value.c_str());
    else if (name == "password")
      builder->insertString(&status, isc_dpb_password, value.c_str());
    else if (name == "lc_ctype")
      builder->insertString(&status, isc_dpb_lc_ctype, value.c_str());
    else if (name == "sql_role_name")
      builder->insertString(&status, isc_dpb_sql_role_name, value.c_str());
    else if (name == "sql_dialect")
      builder->insertInt(&status, isc_dpb_sql_dialect, std::atoi(value.c_str()));
    else
      // The value may be a secret: only the name is told.
      throw Exception("Unknown connection parameter: " + name);
    status.Check();
  }
  // The result is the content left in the builder, which the callers read with Bytes(); the
  // returned string is always empty.
  return {};
}

std::string TIBDatabase::AttachName(const TServedFirebird* served) const {
  return served ? ServedDatabaseName(*served, DatabaseName) : DatabaseName;
}

namespace {

// The master's server for a plain path in a process that has one; none otherwise.
std::optional<TServedFirebird> ServedRouteOf(const std::string& database) {
  if (!IsFirebirdFilePath(database)) return std::nullopt;
  return ServedFirebird();
}

}  // namespace

// Does nothing when already attached, so changed Params or DatabaseName take effect only after a
// Close.
void TIBDatabase::Open() {
  if (attachment_) return;
  const std::optional<TServedFirebird> served = ServedRouteOf(DatabaseName);
  // Points into the local optional, which therefore has to live until AttachName has run.
  const TServedFirebird* route = served ? &*served : nullptr;
  XpbBuilder dpb(IXpbBuilder::DPB);
  BuildDpb(dpb.get(), route);
  const std::string bytes = dpb.Bytes();
  const std::string name = AttachName(route);
  FbStatus status;
  TKeepProcessSignals keep_signals;
  attachment_ = FbProvider()->attachDatabase(&status, name.c_str(), bytes.size(),
                                             reinterpret_cast<const unsigned char*>(bytes.data()));
  if (status.Failed()) {
    // Keeps Connected() false after a failed attach, so Open can be tried again.
    attachment_ = nullptr;
    status.Raise();
  }
}

void TIBDatabase::CreateDatabase(int32_t page_size) {
  if (attachment_) return;
  const std::optional<TServedFirebird> served = ServedRouteOf(DatabaseName);
  const TServedFirebird* route = served ? &*served : nullptr;
  XpbBuilder dpb(IXpbBuilder::DPB);
  BuildDpb(dpb.get(), route);
  {
    FbStatus status;
    dpb->insertInt(&status, isc_dpb_page_size, page_size);
    dpb->insertInt(&status, isc_dpb_sql_dialect, 3);
    status.Check();
  }
  const std::string bytes = dpb.Bytes();
  FbStatus status;
  TKeepProcessSignals keep_signals;
  const std::string name = AttachName(route);
  attachment_ = FbProvider()->createDatabase(&status, name.c_str(), bytes.size(),
                                             reinterpret_cast<const unsigned char*>(bytes.data()));
  if (status.Failed()) {
    attachment_ = nullptr;
    status.Raise();
  }
}

void TIBDatabase::DropDatabase() {
  if (!attachment_) return;
  FbStatus status;
  {
    // Holds off CancelOperation until the drop is decided; it then finds either a live attachment
    // or null. A failed drop keeps the attachment, and the error is raised after the lock is
    // released.
    std::lock_guard lock(cancel_lock_);
    attachment_->dropDatabase(&status);
    if (!status.Failed()) attachment_ = nullptr;
  }
  status.Check();
}

void TIBDatabase::Close() {
  if (!attachment_) return;
  FbStatus status;
  // CancelOperation uses the attachment under the same lock, so it cannot reach one that is being
  // detached or released here.
  std::lock_guard lock(cancel_lock_);
  attachment_->detach(&status);
  if (status.Failed()) {
    // Detaching refuses while transactions are open, and fails on a lost attachment: end
    // the attachment regardless.
    status.Clear();
    // A successful detach gives up the interface itself; after a failed one the reference is still
    // held and has to be released by hand.
    attachment_->release();
  }
  attachment_ = nullptr;
  lost_ = false;
}

// Reports a failure by its result instead of raising it. The attachment stays set until Close, so
// Connected() can be true while Lost() is true as well.
bool TIBDatabase::Ping() {
  if (!attachment_) return false;
  FbStatus status;
  {
    TIBCallScope call(*this);
    attachment_->ping(&status);
  }
  if (!status.Failed()) return true;
  lost_ = true;
  return false;
}

void TIBDatabase::RaiseFailure(FbStatus& status) {
  try {
    status.Raise();
  } catch (const EIBInterBaseError& e) {
    if (e.ConnectionLost()) lost_ = true;
    // Rethrows the same exception, so callers still see the engine's error code.
    throw;
  }
}

void TIBDatabase::CancelOperation() {
  std::lock_guard lock(cancel_lock_);
  // busy_ counts the TIBCallScope objects alive, so overlapping calls keep it above zero until the
  // last one ends. A failure of the cancel itself stays in the local status and is not raised.
  if (!attachment_ || busy_.load() == 0) return;
  FbStatus status;
  attachment_->cancelOperation(&status, fb_cancel_raise);
}

void TIBTransaction::AddStatement(TIBSQL* sql) {
  if (std::find(statements_.begin(), statements_.end(), sql) == statements_.end())
    statements_.push_back(sql);
}

// Fills the gap with the last entry instead of shifting the rest, so the order is not kept:
// removing A from A, B, C leaves C, B. An unknown statement is ignored.
void TIBTransaction::RemoveStatement(TIBSQL* sql) {
  const auto found = std::find(statements_.begin(), statements_.end(), sql);
  if (found == statements_.end()) return;
  *found = statements_.back();
  statements_.pop_back();
}

void TIBTransaction::ReleaseStatements() {
  // Each statement takes itself off the list as it lets go of this transaction.
  while (!statements_.empty()) {
    // Takes the last entry afresh each round, because SetTransaction may already have changed the
    // list. The RemoveStatement that follows guarantees the loop gets shorter and ends.
    TIBSQL* sql = statements_.back();
    sql->SetTransaction(nullptr);
    RemoveStatement(sql);  // one bound elsewhere meanwhile is not this transaction's
  }
}

TIBTransaction::~TIBTransaction() {
  // Comes before the handle check, since statements can be bound to a transaction that is not
  // active and would otherwise point to a freed object.
  ReleaseStatements();
  if (!handle_) return;
  try {
    // A failed Commit leaves handle_ set, which is what lets the Rollback below pass its own
    // active check.
    Commit();
  } catch (...) {
    try {
      Rollback();
    } catch (...) {
    }
  }
}

std::string TIBTransaction::BuildTpb(const std::vector<std::string>& params) {
  XpbBuilder tpb(IXpbBuilder::TPB);
  FbStatus status;
  // Tags enter the block in the order of the texts. Only lock_timeout uses its value:
  // "lock_timeout=10" inserts the number 10.
  for (const auto& param : params) {
    std::string name, value;
    SplitParam(param, name, value);
    if (name == "read_committed") tpb->insertTag(&status, isc_tpb_read_committed);
    else if (name == "rec_version") tpb->insertTag(&status, isc_tpb_rec_version);
    else if (name == "no_rec_version") tpb->insertTag(&status, isc_tpb_no_rec_version);
    else if (name == "wait") tpb->insertTag(&status, isc_tpb_wait);
    else if (name == "nowait") tpb->insertTag(&status, isc_tpb_nowait);
    else if (name == "concurrency") tpb->insertTag(&status, isc_tpb_concurrency);
    else if (name == "consistency") tpb->insertTag(&status, isc_tpb_consistency);
    else if (name == "read") tpb->insertTag(&status, isc_tpb_read);
    else if (name == "write") tpb->insertTag(&status, isc_tpb_write);
    else if (name == "autocommit") tpb->insertTag(&status, isc_tpb_autocommit);
    else if (name == "no_auto_undo") tpb->insertTag(&status, isc_tpb_no_auto_undo);
    else if (name == "lock_timeout") tpb->insertInt(&status, isc_tpb_lock_timeout, std::atoi(value.c_str()));
    else throw Exception("Unknown transaction parameter: " + param);
    status.Check();
  }
  return tpb.Bytes();
}

void TIBTransaction::StartTransaction() {
  if (handle_) throw Exception("Transaction is active");
  if (!database_->Connected()) throw Exception("Database not open");
  // The block is rebuilt only when Params differ from those it was built from. The copy is stored
  // after BuildTpb succeeds, so an unknown name that raises leaves the old pair matching.
  if (tpb_.empty() || tpb_params_ != Params) {
    tpb_ = BuildTpb(Params);
    tpb_params_ = Params;
  }
  FbStatus& status = status_;
  // The status is shared by start, commit and rollback, so an earlier failure must be cleared
  // first.
  status.Clear();
  handle_ = database_->Attachment()->startTransaction(
      &status, tpb_.size(), reinterpret_cast<const unsigned char*>(tpb_.data()));
  if (status.Failed()) {
    handle_ = nullptr;
    database_->RaiseFailure(status);
  }
  id_ = 0;
}

int64_t TIBTransaction::TransactionId() const {
  if (!handle_ || id_ != 0) return id_;
  // The id answers in 4 or 8 bytes after its tag and 2-byte length. A failure leaves it
  // unknown (0) and asked again next time.
  const unsigned char items[] = {isc_info_tra_id};
  unsigned char buffer[32] = {};
  FbStatus status;
  handle_->getInfo(&status, sizeof items, items, sizeof buffer, buffer);
  if (status.Failed() || buffer[0] != isc_info_tra_id) return 0;
  const int length = buffer[1] | (buffer[2] << 8);
  // Limits the number to what fits in int64_t; the last byte read is then at most buffer[10], well
  // inside the 32.
  if (length < 1 || length > 8) return 0;
  int64_t id = 0;
  // The bytes come lowest first, so the loop runs from the last to the first. With length 4 and
  // bytes 42, 1, 0, 0 the id becomes 0, 0, 1, then 1 * 256 + 42 = 298.
  for (int i = length - 1; i >= 0; --i) id = (id << 8) | buffer[3 + i];
  id_ = id;
  return id_;
}

// Statements stay bound here, unlike in ReleaseStatements. The loop walks the list itself, so
// closing a statement must not add or remove entries.
void TIBTransaction::CloseStatements() {
  for (TIBSQL* sql : statements_) sql->Close();
}

void TIBTransaction::Commit() {
  if (!handle_) throw Exception("Transaction is not active");
  CloseStatements();
  FbStatus& status = status_;
  status.Clear();
  handle_->commit(&status);
  // Raises before handle_ is reset: after a failed commit the transaction still counts as active
  // and the caller can roll it back.
  if (status.Failed()) database_->RaiseFailure(status);
  handle_ = nullptr;
  id_ = 0;
}

// A failure from the server is not passed on: RaiseFailure is called only to note a lost
// connection, and the handle is released, so the transaction ends inactive either way.
void TIBTransaction::Rollback() {
  if (!handle_) throw Exception("Transaction is not active");
  CloseStatements();
  FbStatus& status = status_;
  status.Clear();
  handle_->rollback(&status);
  if (status.Failed()) {
    // A transaction the server has already lost is gone all the same.
    try {
      database_->RaiseFailure(status);
    } catch (const Exception&) {
    }
    status.Clear();
    handle_->release();
    handle_ = nullptr;
    id_ = 0;
    return;
  }
  handle_ = nullptr;
  id_ = 0;
}

}  // namespace qel
