// A call's temporary tables and views: shared temporary tables ("TMP_EXT_" and the hash of
// their columns, registered in qelsys_tmp_tables for reuse), private ones where those are
// all taken, views, and their drop when the transaction ends.
#include "db/firebird/ib_connection.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/ascii_names.h"
#include "db/db_errors.h"
#include "db/firebird/ib_connection_helpers.h"
#include "foundation/crc32.h"
#include "foundation/log_files.h"
#include "foundation/secure_random.h"
#include "platform/named_mutex.h"

namespace qel {

using ib_connection_detail::Elapsed;
using ib_connection_detail::Statement;
using ib_connection_detail::Trim;

namespace {

constexpr uint32_t kTempTableWaitMs = 10000;

int32_t RandomBelowMax() { return static_cast<int32_t>(SecureRandomBelow(2147483647)); }

}  // namespace

void TqelIBConnection::ReleaseTransientObjects() {
  // An open statement can keep a table or view in use and make its drop fail, so all are closed
  // first. This is done only when something is to be dropped, because it also empties the query
  // cache.
  if (!views_to_drop_.empty() || !tables_to_drop_.empty()) CloseAllStatements();
  DropPendingViews();
  DropPendingTables();
  // The shared tables themselves stay. They are created without an "on commit" clause, so the
  // server discards their rows when the transaction ends, and the names are free for the next one.
  temp_in_use_.clear();
  temp_mark_ = 0;
  if (lock_count_ > 0) {
    try {
      EndLockTransaction(true);
    } catch (const Exception& e) {
      WriteLog(1, "IBX_UNLOCK_ERROR " + e.Message());
    }
  }
}

// The newest view goes first, since a later view may select from an earlier one, and views go
// before tables for the same reason. A view whose drop fails is taken off the list all the same,
// which keeps the loop finite.
void TqelIBConnection::DropPendingViews() {
  while (!views_to_drop_.empty()) {
    try {
      ExecuteMetadataStatement("DROP VIEW " + views_to_drop_.back(), 0, nullptr);
    } catch (...) {
    }
    views_to_drop_.pop_back();
  }
}

void TqelIBConnection::DropPendingTables() {
  for (size_t i = 0; i < tables_to_drop_.size();) {
    try {
      ExecuteMetadataStatement("drop table " + tables_to_drop_[i], 0, nullptr);
      tables_to_drop_.erase(tables_to_drop_.begin() + static_cast<ptrdiff_t>(i));
    } catch (...) {
      ++i;  // tried again at the next end of a transaction
    }
  }
}

// Splits the column list at top-level commas only, so "numeric(18,4)" stays in one piece, then
// replaces a type MEMO that ends a piece. "a integer, b memo" becomes "a integer,b BLOB SUB_TYPE 1
// SEGMENT SIZE 80".
std::string TqelIBConnection::TempTableColumnsToDdl(const std::string& body) {
  std::vector<std::string> pieces;
  std::string piece;
  int depth = 0;
  for (char c : body) {
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  pieces.push_back(piece);
  std::string out;
  for (const std::string& p : pieces) {
    std::string item = Trim(p) + ",";
    std::string upper = UpperAscii(item);
    // The search runs on the upper-case copy and the edit on the original, so both get the same
    // replacement to keep their positions equal. The step of 32 is the length of the inserted
    // text.
    for (size_t at = upper.find("MEMO,"); at != std::string::npos; at = upper.find("MEMO,", at)) {
      item.replace(at, 5, "BLOB SUB_TYPE 1 SEGMENT SIZE 80,");
      upper.replace(at, 5, "BLOB SUB_TYPE 1 SEGMENT SIZE 80,");
      at += 32;
    }
    out += item;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// Looks first for a registered table with the same columns that this connection is not using,
// which needs no mutex. Failing that, it creates or adopts one under the metadata mutex, in a
// transaction of its own.
void TqelIBConnection::AcquireTempTable(const char* body_arg, const char*, IqelString** result) {
  const std::string body(TextArg(body_arg));
  const uint32_t hash = CRC32OfString(body);
  // Both helpers rely on temp_in_use_ being sorted; mark_in_use inserts at the sorted place and
  // ignores a name already there.
  auto in_use = [this](const std::string& name) {
    return std::binary_search(temp_in_use_.begin(), temp_in_use_.end(), name);
  };
  auto mark_in_use = [this](const std::string& name) {
    auto at = std::lower_bound(temp_in_use_.begin(), temp_in_use_.end(), name);
    if (at == temp_in_use_.end() || *at != name) temp_in_use_.insert(at, name);
  };
  {
    ComPtr<IqelQuery> q;
    PrepareQuery("select body,name from qelsys_tmp_tables where body_hash=:body_hash order by try_count",
                 q.Receive());
    ComPtr<IqelParams> params;
    q->GetParams(params.Receive());
    // The hash is bound as a signed number, as it is when the row is inserted below; 4294967295 is
    // stored as -1 in both places. The table name uses the unsigned digits.
    const VarData h(int32_t(static_cast<int32_t>(hash)));
    params->SetValue(0, 3, h.In());
    q->Open();
    ComPtr<IqelFields> fields;
    q->GetFields(fields.Receive());
    while (!q->Eof()) {
      VarData b, n;
      fields->GetValue(0, b.Out());
      fields->GetValue(1, n.Out());
      const std::string name = Trim(n.AsString());
      // Different column lists can share a CRC, so the full text decides.
      if (b.AsString() == body && !in_use(name)) {
        mark_in_use(name);
        PutQelString(name, result);
        return;
      }
      q->MoveBy(1);
    }
  }
  if (!WaitMetadataMutex()) throw Exception("Timeout creating table:" + body);
  struct Unlock {
    platform::NamedMutex* m;
    ~Unlock() { m->Release(); }
  } unlock{metadata_mutex_.get()};

  const int64_t start = GetTimerTicks();
  auto tr = NewTransaction(kTempTableWaitMs);
  std::string name;
  try {
    const std::string base = "TMP_EXT_" + std::to_string(hash);
    // Counts past the names this connection already uses: with the base name and base plus "1"
    // taken, n is 2 and the name ends in "2". When all three are taken, n reaches 3 and a private
    // table is made, which is not registered and is dropped after the transaction.
    int n = 0;
    while (in_use(n == 0 ? base : base + std::to_string(n))) ++n;
    name = n == 0 ? base : base + std::to_string(n);
    bool exists = false;
    bool registered = true;
    if (n >= 3) {
      name = "TMP_" + std::to_string(getpid()) + "_" + std::to_string(RandomBelowMax());
      registered = false;
    } else {
      // A select that succeeds shows that the table exists; one that fails is taken to mean that
      // it does not. The error for a table with rows needs its own handler, or the general one
      // would swallow it as "absent".
      try {
        Statement probe(db_, *tr, "select first 1 * from " + name);
        probe->ParamCheck = false;
        probe->ExecQuery();
        exists = true;
        if (!probe->Eof()) throw EDatabaseError("Session table already filled");
      } catch (const EDatabaseError&) {
        throw;
      } catch (const Exception&) {
        exists = false;
      }
    }
    if (!exists) {
      ExecuteMetadataStatement(
          "create global temporary table " + name + "(" + TempTableColumnsToDdl(body) + ")", 0,
          tr.get());
      WriteLog(0, "CREATE_TABLE_CREATE TIME:" + Elapsed(start) + " BODY:" + body, "TMPIBX");
    }
    if (registered) {
      // Metadata made in this transaction must be committed before rows refer to it.
      Statement ins(db_, *tr,
                    "insert into qelsys_tmp_tables(body_hash,try_count,body,name) "
                    "values(:body_hash,:try_count,:body,:name)");
      ins->Prepare();
      ins->SetParamInt64(0, static_cast<int32_t>(hash));
      ins->SetParamInt64(1, n);
      ins->SetParamString(2, body);
      ins->SetParamString(3, name);
      ins->ExecQuery();
      mark_in_use(name);
    } else {
      tables_to_drop_.push_back(name);
    }
    // Committed apart from the call's transaction, so the table and its registration outlast a
    // rollback of the call.
    tr->Commit();
  } catch (const EDatabaseError& e) {
    if (tr->InTransaction()) tr->Rollback();
    throw Exception(e.Message());
  } catch (...) {
    if (tr->InTransaction()) tr->Rollback();
    throw;
  }
  PutQelString(name, result);
}

void TqelIBConnection::BeginTempTableScope() {
  temp_mark_previous_ = temp_mark_;
  temp_mark_ = static_cast<int32_t>(temp_in_use_.size());
}

void TqelIBConnection::EndTempTableScope() {
  while (static_cast<int32_t>(temp_in_use_.size()) > temp_mark_) {
    const std::string name = temp_in_use_.back();
    ComPtr<IqelQuery> q;
    PrepareQuery(("delete from " + name).c_str(), q.Receive());
    q->ExecSQL();
    temp_in_use_.pop_back();
  }
  temp_mark_ = temp_mark_previous_;
}

void TqelIBConnection::CreateView(const char* view, const char* columns, const char* select) {
  const std::string select_text(TextArg(select));
  if (!WaitMetadataMutex()) throw Exception("Timeout creating view:" + select_text);
  struct Unlock {
    platform::NamedMutex* m;
    ~Unlock() { m->Release(); }
  } unlock{metadata_mutex_.get()};
  const std::string name(TextArg(view));
  ExecuteDDL(("create view " + name + "(" + std::string(TextArg(columns)) + ") as " + select_text).c_str());
  // Listed only after the create succeeded. If it failed because a view of that name already
  // existed, that view must not be dropped at the end of the transaction.
  views_to_drop_.push_back(name);
}

}  // namespace qel
