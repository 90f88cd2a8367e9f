#include "server/control/passthrough_method.h"

#include <string>

#include "contract/library_method.h"
#include "foundation/exception.h"
#include "foundation/log_files.h"
#include "multidim/bound/broker_universe.h"
#include "multidim/storage/meta_rows.h"
#include "recordset/server_objects.h"
#include "recordset/variant_convert.h"
#include "server/control/system_library.h"
#include "server/pipeline/input.h"
#include "server/pipeline/request_tags.h"
#include "server/seams/data_pool_services.h"
#include "server/server_errors.h"

namespace qel {
namespace {

// The parameter by name, else the one at place (sent without names); empty when neither.
// Both are long texts, which a row holds apart from its other fields and reads only when
// asked for: their bytes are read, not the row's value.
std::string TextParam(TqelInput& input, const char* name, int32_t place) {
  TqelRecordset& params = input.Params();
  int32_t index = params.GetFieldIndex(name);
  if (index < 0 && place < params.GetFieldCount() && params.GetFieldCount() == 2) index = place;
  if (index < 0 || params.GetRecordCount() == 0) return {};
  params.First();
  if (params.GetFieldInfo(index).IsVariable()) return FieldBytes(params, index);
  const Variant value = params.GetFieldValue(index);
  return value.IsNull() || value.IsEmpty() ? std::string() : VarToText(value);
}

void PassthroughMethod(IqelInput* input, IqelOutput* output, IqelDataPool* pool) {
  auto* caller = dynamic_cast<TqelInput*>(input);
  if (caller == nullptr) throw Exception("System methods run only inside the broker");
  // The broker's own calls (the HTTP gateway's multidimensional queries) run the script
  // it generated itself, as the session they were made for.
  const bool own_call = caller->RequestTags().TagView(request_tags::kBrokerOwnCall) == "1";
  if (!own_call) RequireSystemAdministrator(*caller);
  const std::string alias = TextParam(*caller, "DATASOURCE", 0);
  const std::string script = TextParam(*caller, "SCRIPT", 1);
  if (alias.empty() || script.empty())
    throw Exception(std::string(kDirectPassthrough) + " needs DATASOURCE and SCRIPT");
  if (pool == nullptr) throw Exception(std::string(kDirectPassthrough) + " has no data context");
  WriteLog(3, "PASSTHROUGH DATASOURCE:" + alias + " USER:" + caller->UserName());
  ComPtr<IqelData> data;
  pool->CreateData(alias.c_str(), data.Receive());
  const ComPtr<IqelCommand> command = QueryAs<IqelCommand>(data.Get(), IID_IqelCommand);
  if (!command) throw Exception("The data pool gave no command for " + alias);
  try {
    command->Execute(script.c_str());
  } catch (const std::exception& failure) {
    // The script of an own call is the server's: a database that refuses it as a statement
    // (not a value a client gave, not a lost connection) tells of the server's fault, and
    // says so in words every road recognises (see server_errors.h).
    if (own_call && DataPoolServices().IsStatementError(failure))
      throw Exception(StatementRefusedMessage(failure.what()));
    throw;
  }
  output->SetKeepStructure(true);
  output->AddResult(command.Get());
}

}  // namespace

void RegisterPassthroughMethod() { RegisterLibraryMethod(kDirectPassthrough, PassthroughMethod); }

}  // namespace qel
