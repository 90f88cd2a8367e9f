// The factory the registry hands the Firebird dialects' aliases to: it reads the alias's
// entry (its own, else a shorter alias's) and opens a connection on it.
#include "db/firebird/ib_connection.h"

#include <string>
#include <string_view>

#include "db/connection_factory_registry.h"
#include "db/db_errors.h"

namespace qel {

void RegisterIBConnectionFactories() {
  for (const char* name : {"INTRBASE", "FIREBIRD", "FIREBIRD21"})
    RegisterConnectionFactory<TqelIBConnectionFactory>(name);
}

HRESULT TqelIBConnectionFactory::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelConnectionFactory) {
    *object = static_cast<IqelConnectionFactory*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

void TqelIBConnectionFactory::CreateConnection(const char* alias, int32_t,
                                               IqelConnection** result) {
  const std::string name(TextArg(alias));
  const TDataSourceInfo info = ReadAliasEntry(
      name, [](std::string_view a, TDataSourceInfo& i, const void*) { GetDataSourceInfo(a, i); },
      nullptr);
  // Nothing is opened for an alias the file does not name: an empty database name would
  // reach the engine as a path.
  if (info.Database.empty())
    throw EDatabaseError("Unknown data source \"" + name + "\": it is not a configured alias");
  *result = TqelIBConnection::Open(name, info).Detach();
}

TDataSourceInfo TqelIBConnectionFactory::ReadAliasEntry(const std::string& alias,
                                                        TReadEntry read, const void* data) {
  TDataSourceInfo info;
  read(alias, info, data);
  for (char separator : {'_', '!'}) {
    const auto at = alias.find(separator);
    if (info.Database.empty() && at != std::string::npos) {
      info = TDataSourceInfo{};
      read(std::string_view(alias).substr(0, at), info, data);
    }
  }
  return info;
}

}  // namespace qel
