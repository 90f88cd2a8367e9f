// The change logger of one pooled connection. The script engine hands it every statement
// that changes data; it turns each into change records (the key values of the touched
// rows, or the statement with its parameter values) held in a record buffer, and the
// transaction steps of the connection go through it so that the records reach the log
// files exactly when, and only when, the database commit succeeds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/db_interfaces.h"
#include "foundation/field_type.h"
#include "foundation/scanner.h"
#include "foundation/com.h"

namespace qel {

class TChangeBuffer;

// Key field names in key order, each with its value as the record writes it (empty while
// none is known).
using TChangeKeyList = std::vector<std::pair<std::string, std::string>>;

class TChangeLogger {
 public:
  // Flags of LogStatement.
  static constexpr uint8_t kStatementMode = 1;  // write the statement, not key values
  static constexpr uint8_t kSelectKeys = 2;     // read the keys of the touched rows
  static constexpr uint8_t kNotLogged = 4;

  TChangeLogger();
  ~TChangeLogger();
  TChangeLogger(const TChangeLogger&) = delete;
  TChangeLogger& operator=(const TChangeLogger&) = delete;

  void SetConnection(IqelConnection* connection);
  IqelConnection* Connection() const { return connection_.Get(); }
  // Sets the markers up again when that failed before (the connection was lost under it,
  // say): called whenever the pool lends the connection, after checking it (a lost one is
  // opened anew then), with no transaction active.
  void RetryMarkers();

  // Starts the connection's transaction when none is active.
  void StartTransaction();
  bool InTransaction();
  // Records first go durably to a pending file, then the connection commits, then they
  // are published to the day files; a failed commit publishes nothing (the records stay
  // buffered for a retry or the rollback that follows).
  void Commit();
  void CommitRetaining();
  // Rolls back when a transaction is active and drops the transaction's records.
  void Rollback();
  // Savepoints of the connection's transaction: rolling back to one also drops the
  // records of the changes it undid, which must never reach the log.
  void BeginSavePoint(const std::string& name);
  void RollBackToSavePoint(const std::string& name);

  // Records the changes of one insert, delete or update statement: deletes and updates
  // before they run, inserts after. Other statements are not logged.
  void LogStatement(int32_t transaction, int32_t origin_a, uint8_t flags, IqelBaseFields* params,
                    const std::string& sql, const std::string& data_source, int32_t companion,
                    int32_t origin_b);

  // The table's key fields (by the data source of the statement being logged), no values.
  void GetKeys(const std::string& table, TChangeKeyList& keys);

  // Records buffered in the current transaction.
  int32_t RecordCount() const;

  // Where the transaction's records end now. Records are made before a delete or an
  // update runs; one that changed no row drops them again with DropRecordsAfter, so that
  // nothing is published for it.
  struct TRecordMark {
    int32_t count = 0;
    int64_t end = 0;
  };
  TRecordMark RecordMark() const;
  void DropRecordsAfter(const TRecordMark& mark);

 private:
  class Statement;

  template <typename Step>
  void CommitWith(Step step);
  // Makes the marker table when missing and publishes or discards the pending files of
  // this data source that ended processes left behind.
  void PrepareMarkers();
  // Takes the markers up again inside a committing transaction when their table is there
  // (made by another connection, or before the set-up failed).
  void ResumeMarkers();
  void RunMarkerStatement(const std::string& sql);
  bool MarkerCommitted(const std::string& marker);
  bool FormatChangeRecord(uint8_t flags);
  bool ReadKeyEqualities(const Statement& statement, int32_t position);
  void LogSelectedKeys(const std::string& select);
  std::string KeyValueOfToken(std::size_t key, const std::string& token, TTokenKind kind,
                              bool null_allowed);
  void LogInsert(const Statement& statement);
  void LogDelete(const Statement& statement);
  void LogUpdate(const Statement& statement);

  std::unique_ptr<TScanner> scanner_;
  char kind_ = 'i';
  std::unique_ptr<TChangeBuffer> buffer_;
  // Whether the database keeps the markers of pending files (its table exists), and the
  // markers of published transactions that the next writing transaction removes.
  bool markers_ = false;
  // Their set-up failed with an error, so that it is tried again.
  bool markers_failed_ = false;
  std::vector<std::string> published_markers_;
  // Where the buffer stood at each savepoint of the transaction, in the order set.
  struct SavePointMark {
    std::string name;
    int32_t count = 0;
    int64_t end = 0;
  };
  std::vector<SavePointMark> save_points_;
  TChangeKeyList keys_;
  std::vector<TFieldType> key_types_;  // the table's type of each key field
  std::string table_;
  std::string data_source_;
  std::string sql_;
  int32_t transaction_ = 0;
  int32_t companion_ = 0;
  int32_t origin_a_ = 0;
  int32_t origin_b_ = 0;
  uint8_t flags_ = 0;
  ComPtr<IqelBaseFields> params_;
  ComPtr<IqelConnection> connection_;
};

// Forgets every cached key list (tests, and a schema change that alters keys).
void ClearChangeKeyCache();

}  // namespace qel
