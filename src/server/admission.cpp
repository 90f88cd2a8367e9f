#include "server/admission.h"

#include <atomic>

namespace qel {
namespace {

// Read by every request: kept where a reader never waits for another.
std::atomic<std::shared_ptr<const TAdmissionHook>> g_hook;

}  // namespace

void SetAdmissionHook(TAdmissionHook hook) {
  g_hook.store(hook ? std::make_shared<const TAdmissionHook>(std::move(hook)) : nullptr);
}

std::unique_ptr<TAdmissionUnit> Admit(TqelServerCommand& command, TClientData& request) {
  const std::shared_ptr<const TAdmissionHook> hook = g_hook.load();
  return hook ? (*hook)(command, request) : nullptr;
}

}  // namespace qel
