/* The context bridge library, libqelbrokerbridge.so: the request context of each thread,
   shared by every part of the program that loads it. It keeps one plain pointer per thread
   and counts no reference; the code that sets a context keeps it alive while it is
   current and puts the previous one back afterwards. */
#include <stdint.h>

#define BRIDGE_ENTRY __attribute__((visibility("default")))

static _Thread_local void* current_context;
static volatile int32_t in_server_env;

BRIDGE_ENTRY void SetContext(void* context, void** previous) {
  if (previous) *previous = current_context;
  current_context = context;
}

BRIDGE_ENTRY void GetContext(void** context) {
  if (context) *context = current_context;
}

BRIDGE_ENTRY void SetInServerEnv(int32_t in_server) {
  __atomic_store_n(&in_server_env, in_server ? 1 : 0, __ATOMIC_RELEASE);
}

BRIDGE_ENTRY int32_t GetInServerEnv(void) {
  return __atomic_load_n(&in_server_env, __ATOMIC_ACQUIRE);
}
