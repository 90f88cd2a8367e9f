/*
 * Carries a universe's broker calls to the gateway under the session of the request that holds it.
 * RunMethod packs its values into a one-row recordset and passes it to Call, which turns a missing
 * or failed answer into an exception. Call needs a session, which TqelUniverseLease sets on taking
 * a universe from the pool and clears before returning it. LookupUniverseLender wraps such a lease
 * in a function for look-ups.
 */
#include "gateway/server_universe.h"

#include "contract/interface_registry.h"
#include "foundation/exception.h"
#include "gateway/http_gateway.h"
#include "gateway/http_session.h"
#include "gateway/service_metadata.h"
#include "multidim/query/session.h"
#include "recordset/recordset.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"
#include "recordset/variant_convert.h"

namespace qel {
namespace {

// A single empty name counts as no names, and the values then go by place.
bool ByName(const TStringArray& names) {
  return names.size() > 1 || (names.size() == 1 && !names.front().empty());
}

// One parameter row for the method: on its contract when this process has it, else on
// text definitions of the names given (the broker reads them by name, or by place).
std::unique_ptr<TqelRecordset> ParameterRow(const std::string& method, const TStringArray& names,
                                            const std::vector<Variant>& values) {
  auto row = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
  const bool by_name = ByName(names);
  if (QELInterfaces().InterfaceExists(method)) {
    row->SetStructure(method);
  } else {
    auto defs = std::make_unique<TQELSymbolDefs>();
    for (size_t i = 0; i < values.size(); ++i) {
      // Without names the fields become PARAM1, PARAM2 and so on.
      TQELSymbolDef& def = defs->AddSymbol(by_name ? names[i] : "PARAM" + std::to_string(i + 1));
      def.SetFormat('A');
      def.SetSize(0);
    }
    row->SetFieldDefs(std::move(defs));
  }
  row->Append();
  for (size_t i = 0; i < values.size(); ++i) {
    // A name the row lacks gives a negative index, and a value too many gives one past the last
    // field; both raise below.
    const int32_t index = by_name ? row->GetFieldIndex(names[i]) : static_cast<int32_t>(i);
    if (index < 0 || index >= row->GetFieldCount())
      throw Exception("Parameter " + (by_name ? names[i] : std::to_string(i)) + " not found in " +
                      method);
    row->StoreFieldValue(index, values[i]);
  }
  row->Post();
  row->SetName(method);
  return row;
}

}  // namespace

std::unique_ptr<TqelRecordset> TqelHTTPServerUniverse::RunMethod(const std::string& method,
                                                                 const TStringArray& names,
                                                                 const std::vector<Variant>& values) {
  // Must come before ParameterRow, which reads names[i] for each value.
  if (ByName(names) && names.size() != values.size())
    throw Exception("Parameter list and names don't match");
  const std::unique_ptr<TqelRecordset> row = ParameterRow(method, names, values);
  return Call(*row);
}

std::unique_ptr<TqelRecordset> TqelHTTPServerUniverse::Call(TqelRecordset& params) {
  if (session_ == nullptr) throw Exception("The universe serves no request");
  std::unique_ptr<TqelRecordset> result = gateway_.ExecuteOwnCall(*session_, params);
  if (!result) throw Exception("No answer from " + params.GetName());
  if (result->GetError()) throw Exception(result->GetErrorMessage());
  result->First();
  return result;
}

// The session is set inside Acquire, not after it, because loading a universe already calls the
// broker and Call raises without a session. loaded_ is declared before universe_, so its
// initializer cannot overwrite what Acquire stores there.
TqelUniverseLease::TqelUniverseLease(TqelUniversePool& pool, const std::string& name,
                                     TqelHTTPSession& session)
    : pool_(pool),
      universe_(pool.Acquire(
          name,
          [&session](TqelMDUniverse& universe) {
            static_cast<TqelHTTPServerUniverse&>(universe).SetSession(&session);
          },
          &loaded_)) {
  // Taken before the first run, while the universe holds no objects added by queries.
  if (loaded_) Server().KeepDeclaredObjects();
  universe_->GetSession().BeginRun();
}

// The run ends while the session is still set; the session is cleared before the release, so the
// pool never holds a pointer to it. The move comes last, as the other steps use universe_.
TqelUniverseLease::~TqelUniverseLease() {
  universe_->GetSession().EndRun();
  Server().SetSession(nullptr);
  pool_.Release(std::move(universe_));
}

// The function returned keeps plain pointers to the gateway and the session, so both must outlive
// it. Login is checked at each call, and the lease ends when use returns or throws.
std::function<void(const std::function<void(TMDUniverse&)>&)> TqelHTTPGateway::LookupUniverseLender(
    TqelHTTPSession* session) {
  return [this, session](const std::function<void(TMDUniverse&)>& use) {
    if (session == nullptr || !session->LoggedIn())
      throw Exception("Multidimensional look-ups are described for logged-in users only");
    TqelUniverseLease lease(Universes(), kMultidimLookupUniverse, *session);
    use(lease.Server());
  };
}

}  // namespace qel
