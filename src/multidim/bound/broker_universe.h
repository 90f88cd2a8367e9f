// TqelMDUniverse: a universe that reads its documents through the broker's
// "qelsystem.mdmeta.*" methods and learns table names and columns by running script text
// on its data source through "qelsystem.direct.passthrough". Every broker call it makes
// goes through RunMethod, which the HTTP gateway's universe replaces to run the methods
// in-process on behalf of its session. After loading a new universe file it asks whether
// the data source accepts a sub-query inside an aggregate, and it offers the catalogue of
// bound-universe expression functions (universe_functions.h).
//
// A universe of a pool shares with the pool's other universes the answers its load asks
// for that are the same for all of them (universe_answers.h).
//
// A universe is used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "multidim/bound/prepared_queries.h"
#include "multidim/model/universe.h"
#include "multidim/storage/meta_storage.h"

namespace qel {

class TqelUniverseAnswers;

// The broker method that runs script text on a data source: parameters "DATASOURCE" and
// "SCRIPT".
inline constexpr char kDirectPassthrough[] = "qelsystem.direct.passthrough";
// The statement of the capability test: an aggregate over a scalar sub-query, both reading
// no table. The script language gives "from dual" each dialect's own form (its one-row
// system table, or no from clause), so every data source is asked its own question and
// only one that cannot aggregate over a sub-query rejects it.
inline constexpr char kAggregateSubqueryTest[] = "select min((select 1 from dual)) as M from dual";

class TqelMDUniverse : public TMDUniverse, public ICallProvider {
 public:
  TqelMDUniverse();
  ~TqelMDUniverse() override;

  // Where every call of RunMethod goes; empty: wherever a client call finds the method.
  std::string ServerAddress;
  // The queries this universe answered, kept prepared for the same request of the same
  // user; emptied when another file is loaded, and gone with the universe.
  TqelPreparedQueries PreparedQueries;

  // ICallProvider. Not reference counted: the universe lives as long as its owner keeps
  // it, and releasing the interface frees nothing.
  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  // Checks the names against the values and hands the call to RunMethod; the target is
  // not read. With shared answers, the documents' reads, the descriptions and the
  // capability test are answered from them (asked of RunMethod once for all).
  std::unique_ptr<TqelRecordset> Call(const std::string& method, const TStringArray& names,
                                      const std::vector<Variant>& values,
                                      const std::string& target) override;

  // Runs one broker method with one parameter row (names of one empty text place the
  // values by position) and answers its result, which the caller owns.
  virtual std::unique_ptr<TqelRecordset> RunMethod(const std::string& method,
                                                   const TStringArray& names,
                                                   const std::vector<Variant>& values);

  // The data source the universe runs on: the file name's base, without folder and
  // extension, and before the first "!" ("VENDAS!extra.mdu" runs on VENDAS).
  std::string DataSourceName() const;

  void GetTableNames(std::vector<std::string>& names) override;
  // Name, type code ("TYPE", else "DATATYPE" as the script language's describe answers
  // it) and size of each column, and its caption, description and visible flag when the
  // answer has them.
  void GetTableFields(const std::string& table_name, TFieldsList& fields) override;
  // Loads a file other than the current one, then runs the capability test: a data
  // source that rejects kAggregateSubqueryTest sets bit 0 of the capabilities'
  // restrictions (never cleared). The same file name again does nothing.
  void LoadFromFile(const std::string& file_name) override;

  // The answers this universe shares with others loaded for the same documents (keyed by
  // its DocumentsGeneration), or null for none; the pool that lends the universe sets
  // them, and they outlive its use.
  void ShareAnswers(TqelUniverseAnswers* answers) { answers_ = answers; }

 private:
  std::unique_ptr<TqelRecordset> Passthrough(const std::string& script);
  void TestCapabilities();

  TqelUniverseAnswers* answers_ = nullptr;
};

}  // namespace qel
