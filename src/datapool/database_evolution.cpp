// Schema evolution around the patcher seam, the evolve-listener registry and the facade's
// field-type hook.
#include "datapool/database_evolution.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "datapool/data_pool.h"
#include "db/change_log_files.h"
#include "db/factory_pool.h"
#include "foundation/field_type_map.h"
#include "foundation/log_files.h"
#include "platform/program.h"
#include "script/table_fields.h"

namespace qel {
namespace {

struct TEvolutionGlobals {
  std::mutex listeners_lock;
  std::vector<INotifyDataPoolEvolve*> listeners;
  std::mutex patcher_lock;
  TqelPatcherMaker patcher_maker;
};

TEvolutionGlobals& EvolutionGlobals() {
  static TEvolutionGlobals globals;
  return globals;
}

using TFieldTypeHook = TFieldType (*)(char letter, int32_t size, int32_t decimals);
std::atomic<TFieldTypeHook> g_field_type_hook{nullptr};

// The listeners as they stand, so that none is told while the registry's lock is held.
std::vector<INotifyDataPoolEvolve*> EvolveListenersNow() {
  TEvolutionGlobals& globals = EvolutionGlobals();
  std::lock_guard guard(globals.listeners_lock);
  return globals.listeners;
}

std::unique_ptr<TqelDatabasePatcher> MakeDatabasePatcher(const TqelPatcherRequest& request) {
  TqelPatcherMaker maker;
  {
    TEvolutionGlobals& globals = EvolutionGlobals();
    std::lock_guard guard(globals.patcher_lock);
    maker = globals.patcher_maker;
  }
  if (!maker) throw Exception("Schema evolution is not available in this broker");
  auto patcher = maker(request);
  if (!patcher) throw Exception("No database patcher for the data source " + request.alias);
  return patcher;
}

// An alias names a file in the program's folders: it must stay a plain file name.
void CheckEvolutionAlias(const std::string& alias) {
  const bool plain = !alias.empty() && alias != "." && alias != ".." &&
                     alias.find_first_of("/\\:") == std::string::npos &&
                     alias.find('\0') == std::string::npos;
  if (!plain) throw Exception("Invalid data-source alias for a schema evolution: " + alias);
}

bool IsDictionaryFile(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

std::string DictionaryFolderWithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

void SetDatabasePatcherMaker(TqelPatcherMaker maker) {
  TEvolutionGlobals& globals = EvolutionGlobals();
  std::lock_guard guard(globals.patcher_lock);
  globals.patcher_maker = std::move(maker);
}

std::string FindDictionaryFile(const std::string& alias, const std::string& program_folder,
                               const std::vector<std::string>& search_path) {
  CheckEvolutionAlias(alias);
  const std::string file = alias + ".dbd";
  const std::string program = DictionaryFolderWithSlash(program_folder);
  for (const std::string& candidate : {program + file, program + "dbdic/" + file}) {
    if (IsDictionaryFile(candidate)) return candidate;
  }
  for (const std::string& folder : search_path) {
    if (folder.empty()) continue;
    const std::string candidate = DictionaryFolderWithSlash(folder) + file;
    if (IsDictionaryFile(candidate)) return candidate;
  }
  return {};
}

std::string FindDictionaryFile(const std::string& alias) {
  std::vector<std::string> search_path;
  std::error_code error;
  const auto working = std::filesystem::current_path(error);
  if (!error) search_path.push_back(working.string());
  if (const char* path = std::getenv("PATH")) {
    const std::string text(path);
    size_t start = 0;
    for (;;) {
      const size_t colon = text.find(':', start);
      search_path.push_back(text.substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return FindDictionaryFile(alias, platform::ProgramFolder(), search_path);
}

void AddEvolveListener(INotifyDataPoolEvolve* listener) {
  TEvolutionGlobals& globals = EvolutionGlobals();
  std::lock_guard guard(globals.listeners_lock);
  globals.listeners.push_back(listener);
}

void RemoveEvolveListener(INotifyDataPoolEvolve* listener) {
  TEvolutionGlobals& globals = EvolutionGlobals();
  std::lock_guard guard(globals.listeners_lock);
  std::erase(globals.listeners, listener);
}

void EvolveDatabase(const std::string& alias, const std::string& table) {
  struct TClearTranslations {
    ~TClearTranslations() { ClearSqlTranslationCache(); }
  } clear_translations;
  const std::string dictionary = FindDictionaryFile(alias);
  if (dictionary.empty()) return;
  WriteLog(1, "EVOLVE_DATABASE:" + alias + " TABLE=" + table + " DICTIONARY=" + dictionary);
  const bool full = table.empty();
  // The patcher's own context: a rollback of its work never reaches the request's.
  ComPtr<IqelDataPool> context = TqelDataPool::Create(nullptr, nullptr, 0);
  const TqelPatcherRequest request{dictionary, alias, table, context.Get()};
  // Made before anyone is told: a patcher that cannot be made changes nothing.
  std::unique_ptr<TqelDatabasePatcher> patcher = MakeDatabasePatcher(request);
  const std::vector<INotifyDataPoolEvolve*> listeners = EvolveListenersNow();
  if (full) {
    // A listener that refuses ends the evolution; those told before it hear the end, so a
    // server that one of them paused resumes.
    size_t told = 0;
    try {
      for (; told < listeners.size(); ++told) listeners[told]->BeforeEvolve(alias, true);
    } catch (...) {
      for (size_t i = 0; i < told; ++i) {
        try {
          listeners[i]->AfterEvolve(alias);
        } catch (const std::exception& e) {
          WriteLog(0, std::string("EVOLVE_LISTENER_FAILED:") + e.what());
        }
      }
      throw;
    }
  }
  std::exception_ptr failure;
  try {
    // No pooled connection may keep the old schema; the releaser goes on.
    if (full) CloseAllPooledConnections(false);
    patcher->Run();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!full) {
    try {
      TqelFactoryPool::Instance().MarkAllForCleaning();
    } catch (const std::exception& e) {
      WriteLog(0, std::string("EVOLVE_MARK_FOR_CLEANING_FAILED:") + e.what());
    }
    try {
      ReopenChangeLogFiles();
    } catch (const std::exception& e) {
      WriteLog(0, std::string("EVOLVE_REOPEN_CHANGE_LOG_FAILED:") + e.what());
    }
  }
  // Listeners hear the end also when the patcher failed; the patcher's failure wins over
  // one of theirs.
  try {
    for (INotifyDataPoolEvolve* listener : listeners) listener->AfterEvolve(alias);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

void BindFieldTypeHook() { g_field_type_hook = &FieldTypeOfLetter; }

int32_t MapFieldType(char letter, int32_t size, int32_t decimals) {
  BindFieldTypeHook();
  const TFieldTypeHook hook = g_field_type_hook.load();
  return hook == nullptr ? 0 : static_cast<int32_t>(hook(letter, size, decimals));
}

}  // namespace qel
