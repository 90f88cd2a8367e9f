// An extension library built apart from the broker, from the interface headers alone: it
// loads the context bridge itself and looks at the context of the thread that calls it.
#include <dlfcn.h>

#include <cstdint>

#include "foundation/com.h"

namespace {

using GetContextEntry = void (*)(void** context);

}  // namespace

// Answers 1 and the current context (the pointer only; the reference it got is given
// back) when there is one, 0 when there is none, -1 when the bridge cannot be used.
extern "C" __attribute__((visibility("default"))) int32_t ProbeContext(const char* bridge_path,
                                                                       void** seen) {
  void* bridge = ::dlopen(bridge_path, RTLD_NOW | RTLD_LOCAL);
  if (!bridge) return -1;
  const auto get = reinterpret_cast<GetContextEntry>(::dlsym(bridge, "GetContext"));
  int32_t answer = -1;
  if (get) {
    void* context = nullptr;
    get(&context);
    answer = 0;
    if (auto* unknown = static_cast<qel::IUnknown*>(context)) {
      void* again = nullptr;
      if (unknown->QueryInterface(qel::IID_IUnknown, &again) == qel::S_OK && again == unknown) {
        answer = 1;
        static_cast<qel::IUnknown*>(again)->Release();
      }
      *seen = context;
      unknown->Release();
    }
  }
  ::dlclose(bridge);
  return answer;
}
