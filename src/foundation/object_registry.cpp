/*
 * Collects class registrations in one table for the process, guarded by its mutex. Registering the
 * same class twice leaves two entries.
 */
#include "foundation/object_registry.h"

#include <mutex>

#include "platform/program.h"

namespace qel {

namespace {

constexpr std::size_t kGrowth = 20;

struct Table {
  std::mutex mutex;
  std::vector<TObjectRef> entries;
};

Table& Registry() {
  // Built on first use, so static initialisers of other files can register already.
  static Table table;
  return table;
}

}  // namespace

void RegisterObjectClass(const TGUID& class_id, IUnknown* factory, const std::string& module_path,
                         IUnknown* object) {
  Table& table = Registry();
  std::lock_guard lock(table.mutex);
  if (table.entries.size() == table.entries.capacity()) {
    table.entries.reserve(table.entries.capacity() + kGrowth);
  }
  table.entries.push_back(
      TObjectRef{module_path, class_id, ComPtr<IUnknown>(factory), ComPtr<IUnknown>(object)});
}

void RegisterModuleClass(const TGUID& class_id, IUnknown* factory) {
  RegisterObjectClass(class_id, factory, platform::ProgramPath());
}

std::vector<TObjectRef> RegisteredObjectClasses() {
  Table& table = Registry();
  std::lock_guard lock(table.mutex);
  // The copy is made while the lock is still held, so callers can walk it without locking.
  return table.entries;
}

}  // namespace qel
