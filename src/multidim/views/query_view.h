// TqelMDQueryView: the rows of a multidimensional query, fetched through the broker's
// pass-through method. Before the call it describes the request (the parameters
// "DATASOURCE" and "SCRIPT", one parameter per prompt of the query, its values copied
// into the processor before each request) and the rows it expects (a field per query
// member with caption, alias, display format, look-up, visibility, and calculated fields
// for compound members and running aggregates); after the answer it lays those display
// properties onto the answer's fields and adds the calculated fields the answer lacks.
// Whoever runs the call (the HTTP gateway, in-process for its session) takes Params()
// and hands the answer to RefreshFromResult.
//
// A view and its processor are used by one thread at a time; the view does not own the
// processor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/exception.h"

namespace qel {

class TMDPrompt;
class TMDProcessor;
class TMDQueryMember;
class TMDUniverse;
class TQELSymbolDef;
class TQELSymbolDefs;
class TqelRecordset;

QEL_DECLARE_EXCEPTION(EMDQueryViewError, Exception);

// The flag bit of a visible definition, and the look-up text that names the universe's
// own multidimensional look-up.
inline constexpr uint16_t kMDVisibleFlag = 0x0002;
inline constexpr char kMDLookupText[] = "md!castelwyn";

// Type letter, size and decimals of a definition from a model data type code; code 0
// raises "Tipo do atributo não definido:" and the definition's caption.
void SetSymbolType(uint8_t data_type, int32_t size, TQELSymbolDef& definition);

// Copies display properties (alias, caption, mask, flags, order, projection type, source
// and calculated expressions, cross-tab byte) from the source definitions onto the target
// definitions of the same name; true when the two sets differ (a target without source,
// a text field of another size).
bool CopySymbolDefDisplay(TQELSymbolDefs& target, const TQELSymbolDefs& source);

class TqelMDQueryView {
 public:
  // The file each executing view writes its query into, in the process's current folder.
  static constexpr char kLogFileName[] = "queryview.log";
  // The tag that carries the requested field definitions with the request and its answer.
  static constexpr char kRequestedTag[] = "QELRESULT/REQUESTED/1.0";

  TqelMDQueryView();
  virtual ~TqelMDQueryView();
  TqelMDQueryView(const TqelMDQueryView&) = delete;
  TqelMDQueryView& operator=(const TqelMDQueryView&) = delete;

  TMDProcessor* MDQuery() const { return query_; }
  // Binds the processor (a change of its query unprepares the view); null unbinds.
  void SetMDQuery(TMDProcessor* query);
  // The method the view calls; another name raises "The transaction is dynamic and can
  // not be changed.".
  void SetTransaction(const std::string& method_name);

  bool CreateCalcFields = true;
  bool NoFilter = false;
  // The answer is sorted by these fields when not empty.
  std::vector<std::string> SortFields;

  bool Prepared() const { return prepared_; }
  const std::string& CommandText() const { return command_text_; }
  // Builds the request once: raises "Nenhum atributo foi escolhido para consulta." for a
  // query without members and conditions.
  virtual void Prepare();
  void Unprepare() { prepared_ = false; }

  // Prepares, then fills the request: prompt values into the processor, DATASOURCE (the
  // universe's file name without folder and extension), SCRIPT (the processor's script),
  // the requested definitions as kRequestedTag; then writes kLogFileName (never fails
  // the request).
  void ExecuteRequest();
  // Fills nothing anew for a request the last ExecuteRequest filled, of a query that has
  // not changed since and carries no prompt (the caller knows): its script stands, the
  // log is written as for any request. A view never executed executes now.
  void ExecuteAgain();
  // The parameter row of the call (its definitions are the view's own after Prepare).
  TqelRecordset& Params() { return *params_; }
  // The definitions the view expects of the answer.
  const TQELSymbolDefs& RequestedFields() const { return *requested_; }
  // Lays the requested display properties onto the answer, adds the calculated fields it
  // lacks, recomputes running aggregates, filters by the query's window filter and sorts
  // by SortFields.
  void RefreshFromResult(TqelRecordset& result);

  // ---- the definition builders, run by Prepare ----
  // Hidden key members for the levels that grouping dimension members show.
  void AddKeyMembers();
  // One parameter (two for a range, three for a date-time range) per prompt.
  void AddPromptParams(TMDUniverse& universe, TQELSymbolDefs& definitions);
  // The result definitions of a select.
  std::unique_ptr<TQELSymbolDefs> BuildResultDefs(TMDProcessor& query);
  // The calculated expression of a running-aggregate member.
  std::string RunningCalcExpression(TMDProcessor& query, TMDQueryMember& member);
  // The value definitions of a serialize statement.
  void BuildSerializeDefs(TMDProcessor& query, TQELSymbolDefs& definitions);

 protected:
  // Replaces the parameter definitions and the expected definitions of the answer.
  virtual void BuildRequest();

 private:
  void CopyPromptValues();
  void WriteLog() const;
  void AddResultDefinition(TMDQueryMember& member, int32_t order, TQELSymbolDefs& definitions);

  TMDProcessor* query_ = nullptr;
  std::unique_ptr<TqelRecordset> params_;
  std::unique_ptr<TQELSymbolDefs> requested_;
  bool prepared_ = false;
  bool building_ = false;
  std::string command_text_;
};

}  // namespace qel
