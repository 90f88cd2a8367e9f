#include "server/workers/admission.h"

#include "foundation/published_value.h"

namespace qel {
namespace {

// Read by every request: readers neither lock nor count references.
TPublishedValue<TAdmissionHook>& Hook() {
  static TPublishedValue<TAdmissionHook>& hook =
      *new TPublishedValue<TAdmissionHook>();  // outlives every request made at exit
  return hook;
}

}  // namespace

void SetAdmissionHook(TAdmissionHook hook) {
  Hook().Set(hook ? std::make_unique<const TAdmissionHook>(std::move(hook)) : nullptr);
}

std::unique_ptr<TAdmissionUnit> Admit(TqelServerCommand& command, TClientData& request) {
  const TAdmissionHook* hook = Hook().Get();
  return hook != nullptr ? (*hook)(command, request) : nullptr;
}

}  // namespace qel
