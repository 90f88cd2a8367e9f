// A question asked the way the gateway asks it: the query view prepares the processor's
// script, the script runs on a back end, the view refreshes the answer from its rows (the
// members it computes or hides), and the answer's columns are read by their aliases.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "mdq_diff/row_compare.h"
#include "multidim/model/universe.h"
#include "multidim/query/processor.h"
#include "multidim/query/query_member.h"
#include "multidim/views/query_view.h"
#include "recordset/recordset.h"
#include "recordset/variant_convert.h"

namespace qel::mdq_diff {

using TScriptToRecordset = std::function<std::unique_ptr<TqelRecordset>(const std::string& script)>;

// The rows of the answer, each cell as text ("<null>" for null), in the order of `aliases`;
// `script` gets the text that ran. A column the answer lacks reads "<missing>".
inline TRows AnswerOfTheView(TMDUniverse& universe, const std::string& mdq, const std::vector<std::string>& aliases,
                             const TScriptToRecordset& run, std::string& script) {
  TMDProcessor query;
  query.SetUniverse(&universe);
  query.SetQueryText(Utf8ToAnsi(mdq));
  TqelMDQueryView view;
  view.SetMDQuery(&query);
  view.Prepare();
  query.GetSQL(script);
  const std::unique_ptr<TqelRecordset> answer = run(script);
  view.RefreshFromResult(*answer);
  // A member answers in the column of its name; its alias is what the statement called it.
  std::vector<int32_t> fields;
  for (const std::string& alias : aliases) {
    int32_t field = -1;
    for (int32_t i = 0; i < query.GetMemberCount() && field < 0; ++i)
      if (AnsiSameText(query.GetMember(i).Alias, alias)) field = answer->GetFieldIndex(query.GetMember(i).Name);
    fields.push_back(field);
  }
  TRows rows;
  answer->First();
  for (int32_t n = 0; n < answer->GetRecordCount(); ++n, answer->Next()) {
    TRow row;
    for (int32_t field : fields) {
      if (field < 0) {
        row.push_back("<missing>");
        continue;
      }
      const Variant value = answer->IsFieldNull(field) ? Variant::Null() : answer->GetFieldValue(field);
      row.push_back(value.IsNull() ? "<null>" : VarToText(value));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace qel::mdq_diff
