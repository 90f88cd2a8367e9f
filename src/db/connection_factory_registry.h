// The process-wide registry that turns a dialect name (a data source's DbType) into a
// connection factory. The back ends register their factories while the program starts,
// before any request runs; entries keep their registration order and names compare
// without regard to ASCII case, so "firebird" finds "FIREBIRD".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/db_interfaces.h"
#include "foundation/com.h"

namespace qel {

// Makes a new factory object; each look-up gets its own (factories keep no state).
using TConnectionFactoryClass = ComPtr<IqelConnectionFactory> (*)();

// Appends an entry; an earlier entry of the same name is not looked for (the first one
// registered keeps answering).
void RegisterConnectionFactory(std::string_view dialect, TConnectionFactoryClass factory_class);

// The same for a factory class made by plain construction.
template <typename Factory>
void RegisterConnectionFactory(std::string_view dialect) {
  RegisterConnectionFactory(dialect, +[]() -> ComPtr<IqelConnectionFactory> {
    return ComPtr<IqelConnectionFactory>(new Factory());
  });
}

// A new factory of the first entry whose name equals the dialect without regard to
// case; empty when none does (never raises: the callers word the error).
ComPtr<IqelConnectionFactory> GetConnectionFactory(std::string_view dialect);

// The registered names, in registration order.
std::vector<std::string> RegisteredDialects();

// Empties the registry (at exit, and for tests).
void ClearConnectionFactories();

}  // namespace qel
