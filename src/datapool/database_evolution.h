// Schema evolution of a data source around the database patcher: where the alias's
// dictionary file is found, who is told before and after (the server pauses its requests
// and recycles its workers through its listener), what happens to the pooled connections
// and the change log, and the field-type hook of the data pool's facade. The patcher that
// brings a schema up to its dictionary is a seam: until one is installed, an evolution of
// an alias that has a dictionary file fails before anyone is told or anything is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/com.h"
#include "recordset/server_objects.h"
#include "server/seams/data_pool_services.h"

namespace qel {

// What the patcher is made for: the dictionary file, the alias, the table (empty for a
// full evolution, "ALL_TABLES" or one name) and a data context of the evolution's own, so
// that the patcher's work never shares a connection with the request that asked for it.
struct TqelPatcherRequest {
  std::string dictionary_path;
  std::string alias;
  std::string table;
  IqelDataPool* pool = nullptr;
};

class TqelDatabasePatcher {
 public:
  virtual ~TqelDatabasePatcher() = default;
  virtual void Run() = 0;
};

using TqelPatcherMaker =
    std::function<std::unique_ptr<TqelDatabasePatcher>(const TqelPatcherRequest& request)>;
// Installs the patcher; an empty function puts back the one that refuses.
void SetDatabasePatcherMaker(TqelPatcherMaker maker);

// The alias's dictionary file: "<alias>.dbd" in the program folder, else in its "dbdic/"
// folder, else in the first folder of the search path that has it; empty when none.
std::string FindDictionaryFile(const std::string& alias, const std::string& program_folder,
                               const std::vector<std::string>& search_path);
// The same with the running program's folder and the process's search path (the working
// folder, then the folders of PATH).
std::string FindDictionaryFile(const std::string& alias);

// The listener registry. Listeners are told in registration order, outside the registry's
// lock (a listener may wait for the server to drain); one that raises stops the
// notification and its failure propagates.
void AddEvolveListener(INotifyDataPoolEvolve* listener);
void RemoveEvolveListener(INotifyDataPoolEvolve* listener);

// Brings the alias's database up to its dictionary file (nothing, and no error, without
// one). A full evolution (empty table) tells BeforeEvolve(alias, true) and closes every
// pooled connection before the patcher runs; afterwards, also when the patcher failed, an
// evolution of tables marks the pooled connections for cleaning and reopens the change-log
// files, and every kind tells AfterEvolve(alias). The translation cache is always cleared.
void EvolveDatabase(const std::string& alias, const std::string& table);

// The field type of a type letter through the facade's hook (bound here on every call);
// 0 when no hook is bound.
int32_t MapFieldType(char letter, int32_t size, int32_t decimals);
// Binds the hook (the facade also does when it makes a context or flushes the pools).
void BindFieldTypeHook();

}  // namespace qel
