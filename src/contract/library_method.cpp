/*
 * Runs registered methods by name and turns the outcome into a result code and an error text. A
 * call finds the procedure under a shared lock, runs it with its objects set for the current
 * thread, and then runs the procedures queued for after the call. The method table is common to
 * all threads, while the current objects and the queue belong to one thread each. A method has to
 * be registered before it is called, and exceptions from it end as error text.
 */
#include "contract/library_method.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/ansi_case.h"
#include "foundation/log_files.h"

namespace qel {

namespace {

// Transparent, so that a lookup by a view builds no string.
struct CaseLess {
  using is_transparent = void;
  // Names that differ only in case are one key, so "Obj.Run" finds "OBJ.RUN". The casts to
  // unsigned place characters above 127 after the ASCII ones, whether or not char is signed.
  bool operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(AnsiUpperChar(x)) <
             static_cast<unsigned char>(AnsiUpperChar(y));
    });
  }
};

using MethodTable = std::map<std::string, LibraryMethodProc, CaseLess>;

// Registrations are rare and lookups come with every call: readers share the lock.
struct Registry {
  std::shared_mutex lock;
  std::unique_ptr<MethodTable> table;  // absent until the first registration
};

Registry& TheRegistry() {
  // Built on first use, so a registration made while another file's statics are being initialised
  // finds it ready.
  static Registry registry;
  return registry;
}

struct CurrentObjects {
  IqelInput* input = nullptr;
  IqelOutput* output = nullptr;
  IqelDataPool* data_pool = nullptr;
};

thread_local CurrentObjects t_current;
thread_local std::unique_ptr<std::vector<std::function<void()>>> t_after_call;

// Puts a call's objects in place for its lifetime and restores the previous ones.
class CurrentObjectsScope {
 public:
  // Saving the previous objects lets calls nest: if a method invokes another on the same thread,
  // the inner one sees its own objects and the outer one has its own back afterwards, even when
  // the inner one throws.
  explicit CurrentObjectsScope(const CurrentObjects& objects) : saved_(t_current) {
    t_current = objects;
  }
  ~CurrentObjectsScope() { t_current = saved_; }
  CurrentObjectsScope(const CurrentObjectsScope&) = delete;
  CurrentObjectsScope& operator=(const CurrentObjectsScope&) = delete;

 private:
  CurrentObjects saved_;
};

std::string NotFoundText(std::string_view name, int reason) {
  static const std::string& kPrefix = LastingAnsi("Implementação do método ");
  static const std::string& kSuffix = LastingAnsi(" não encontrada (");
  return kPrefix + std::string(name) + kSuffix + std::to_string(reason) + ")";
}

// The table's names, one a line, for the log of missing methods.
std::string TableNames(const MethodTable& table) {
  std::string names;
  for (const auto& [name, proc] : table) {
    if (!names.empty()) names += "\r\n";
    names += name;
  }
  return names;
}

void CopyErrorText(const std::string& text, char* error_text) {
  // At most 10239 characters are copied, which leaves the last of the 10240 permitted bytes for
  // the zero; longer texts are cut.
  const std::size_t length = std::min(text.size(), kLibErrorTextLimit - 1);
  std::memcpy(error_text, text.data(), length);
  error_text[length] = '\0';
}

// Why a lookup failed: "(1)" no table, "(2)" name missing. Empty when found.
struct Lookup {
  LibraryMethodProc proc = nullptr;
  bool table_missing = false;
  std::optional<std::string> failure;
};

Lookup FindMethod(std::string_view name) {
  Lookup result;
  std::string names_to_log;
  {
    Registry& registry = TheRegistry();
    std::shared_lock guard(registry.lock);
    if (!registry.table) {
      result.table_missing = true;
      result.failure = NotFoundText(name, 1);
      return result;
    }
    const auto found = registry.table->find(name);
    if (found != registry.table->end()) {
      result.proc = found->second;
      return result;
    }
    // The names are gathered under the lock but logged after its release, so writing the log does
    // not hold up a registration.
    names_to_log = TableNames(*registry.table);
  }
  result.failure = NotFoundText(name, 2);
  WriteLog(0, names_to_log, "METHOD_NOT_FOUND");
  return result;
}

std::atomic<LibraryFailureWording> g_failure_wording{nullptr};

std::string ExceptionText(const std::exception_ptr& failure) {
  static const std::string& kUnknown = LastingAnsi("Erro de SO desconhecido");
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // The pointer is loaded once and then used, so a change from another thread cannot slip in
    // between test and call.
    if (const LibraryFailureWording wording = g_failure_wording.load()) return wording(e);
    return e.what();
  } catch (...) {
    return kUnknown;
  }
}

}  // namespace

void SetLibraryFailureWording(LibraryFailureWording wording) { g_failure_wording.store(wording); }

// Registering a name again, in whatever case, replaces the procedure. The exclusive lock keeps
// lookups out while the table changes.
void RegisterLibraryMethod(std::string_view name, LibraryMethodProc proc) {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  if (!registry.table) registry.table = std::make_unique<MethodTable>();
  (*registry.table)[std::string(name)] = proc;
}

// Later lookups fail with reason 1 until a new registration creates the table again.
void FreeLibraryMethodTable() {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  registry.table.reset();
}

bool LibraryMethodExists(std::string_view name) {
  Registry& registry = TheRegistry();
  std::shared_lock guard(registry.lock);
  return registry.table && registry.table->count(name) > 0;
}

int32_t InvokeLibraryMethod(const char* method_name, IqelInput* input, IqelOutput* output,
                            IqelDataPool* data_pool, char* error_text) noexcept {
  const ComPtr<IqelInput> hold_input(input);
  const ComPtr<IqelOutput> hold_output(output);
  const ComPtr<IqelDataPool> hold_data_pool(data_pool);
  if (error_text) error_text[0] = '\0';

  std::optional<std::string> failure;
  // Stays true when the method throws or its name is missing, so the queued procedures still run.
  // Only a missing table turns it off, and the queue then waits for a later run on this thread.
  bool run_after_call = true;
  try {
    const Lookup lookup = FindMethod(TextArg(method_name));
    failure = lookup.failure;
    run_after_call = !lookup.table_missing;
    if (lookup.proc) {
      // The scope closes before the after-call procedures run, so those see the objects of the
      // surrounding call, or null when there is none.
      CurrentObjectsScope scope({input, output, data_pool});
      lookup.proc(input, output, data_pool);
    }
  } catch (...) {
    failure = ExceptionText(std::current_exception());
  }

  if (run_after_call) {
    try {
      RunAfterCallProcedures();
    } catch (...) {
    }
  }

  if (!failure) return kLibResultOk;
  // A null method name still gives the failure code, but the buffer keeps the empty text set at
  // the start.
  if (method_name && error_text) CopyErrorText(*failure, error_text);
  return kLibResultFailed;
}

IqelInput* CurrentInput() {
  return t_current.input;
}
IqelOutput* CurrentOutput() {
  return t_current.output;
}
IqelDataPool* CurrentDataPool() {
  return t_current.data_pool;
}

void AddAfterCallProcedure(std::function<void()> procedure) {
  if (!t_after_call) t_after_call = std::make_unique<std::vector<std::function<void()>>>();
  t_after_call->push_back(std::move(procedure));
}

void RunAfterCallProcedures() {
  // Taking the queue away first means a procedure that adds another one fills a new queue for the
  // next run, and the vector being walked does not change. If one throws, those after it are
  // discarded.
  const std::unique_ptr<std::vector<std::function<void()>>> procedures = std::move(t_after_call);
  if (!procedures) return;
  for (const auto& procedure : *procedures) procedure();
}

}  // namespace qel
