// The broker's audit trail of data-changing calls: who called which method with which
// parameters and what it answered, kept in monthly parts of at most 40 MiB per file
// (transaction_log_files.h). It answers two questions about that history: the records
// that match a filter (Query) and the field-by-field changes of one data record (Blame),
// which follows the chain of records about that record backwards through each part.
//
// Durability: a record is written only after its data block is on disk, and the index
// only after the record; the index keeps its own write-ahead log. Writers of one part
// commit together: whoever finds no commit running writes everything queued with one
// sync per file, and each writer returns once a commit covered its record. A record a
// crash left unindexed is indexed by the next run's first commit, so that the chains go on
// through it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "recordset/date_time.h"
#include "server/translog/transaction_log_files.h"

namespace qel {

class TqelRecordset;

// The keys of the index, upper case.
std::string TranslogObjectKey(const std::string& method);
std::string TranslogRecordKey(const std::string& method, const std::string& key_value);
std::string TranslogUserKey(const std::string& user_group, const std::string& user_name);

// The values a record's key can have, read from its data block: the first key field's
// value (a field of type '+' or with flag 4) in the parameter rows and in the result rows,
// upper-cased. The writer took one of them, as the method's contract type said, or none.
// Not known when the block cannot tell: missing, unreadable, or saved without the rows of
// a recordset that has a key field.
struct TTranslogKeyValues {
  bool known = false;
  std::set<std::string> values;
  // Known to have no key value, so no record key.
  bool Keyless() const { return known && values.empty(); }
};
TTranslogKeyValues TranslogKeyValuesOf(std::string_view block);

// One part file of the log as a listing finds it.
struct TTranslogPart {
  std::string path;  // the ".tlg" file
  int32_t year = 0;
  int32_t month = 0;
  int32_t part = 0;
};

// The part files beside the base name ("<folder>/<stem>.tlg"), oldest month first, then by
// part number; only listed, nothing opened.
std::vector<TTranslogPart> ListTranslogParts(const std::string& base_name);

class TqelTransactionLog {
 public:
  static constexpr char kQueryContract[] = "qelsystem.users.translogquery";
  static constexpr char kBlameContract[] = "qelsystem.users.translogblame";

  // base_name: "<folder>/translog.tlg"; the folder is made when missing. Months older than
  // retention_months (0: none) are removed at start and when a month begins.
  explicit TqelTransactionLog(const std::string& base_name, int32_t retention_months = 0,
                              uint32_t releaser_interval_ms = 60000);
  ~TqelTransactionLog();
  TqelTransactionLog(const TqelTransactionLog&) = delete;
  TqelTransactionLog& operator=(const TqelTransactionLog&) = delete;

  // One record for the parameter row the recordset stands on. The contract type decides
  // where the record key comes from (2, 3: the parameters; 1: the result); without it the
  // repository is asked.
  void Write(const std::string& user_name, const std::string& user_group, TqelRecordset& params,
             TqelRecordset* result);
  void Write(const std::string& user_name, const std::string& user_group, TqelRecordset& params,
             TqelRecordset* result, uint8_t contract_type, TDateTime when);

  // Empty filters match everything; a from or to date of 0 leaves that side open.
  std::unique_ptr<TqelRecordset> Query(const std::string& user_filter,
                                       const std::string& method_filter, TDateTime from,
                                       TDateTime to, const std::string& filter_expression,
                                       bool data_as_reference);
  std::unique_ptr<TqelRecordset> Blame(const std::string& method, const std::string& key_value);

  // The part files, oldest month first, then by part number.
  std::vector<TTranslogPart> ListParts() const;
  // "<stem>_YYYY-MM[-n].tlg" beside the base name.
  std::string PartName(int32_t year, int32_t month, int32_t part) const;
  const std::string& BaseName() const { return base_name_; }
  // Removes the files of months before the retention window ending with (year, month).
  void RemoveOldMonths(int32_t year, int32_t month);

 private:
  struct Part;
  enum class PartUse { kWrite, kNext, kSetAside };

  PartUse UseOfPart(const std::string& tlg_name, std::string& trouble);
  bool SetAsidePart(const std::string& tlg_name, const std::string& trouble);

  static void CommitBatch(TqelTransactionLogFile& file, TqelTransactionDataFile& data, TqelTransactionLogIndex& index,
                          TTranslogBatch& batch, bool first_commit);
  static void IndexUnindexedTail(TqelTransactionLogFile& file, TqelTransactionDataFile& data,
                                 TqelTransactionLogIndex& index, std::map<std::string, int32_t>& newest);

  std::string base_name_;
  std::string folder_;
  std::string stem_;
  int32_t retention_months_;
  std::mutex name_lock_;
  std::string month_name_;
  int32_t part_number_ = 0;
  // Parts found fit for this writer's records, and parts kept as they are, under name_lock_.
  std::set<std::string> agreed_parts_;
  std::set<std::string> refused_parts_;
  std::unique_ptr<TqelFileReleaser> releaser_;
};

}  // namespace qel
