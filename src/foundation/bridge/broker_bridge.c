/* The context bridge library, libqelbrokerbridge.so: the request context of each thread,
   shared by every part of the program that loads it, extension libraries built apart
   from the broker included. The context is a reference-counted interface (for a running
   call, the call's IqelInput): SetContext keeps a reference to the new context and hands
   the reference it held on the previous one to the caller; GetContext hands out a new
   reference. Whoever receives a reference releases it.

   An interface pointer points at a table whose first three entries are QueryInterface,
   AddRef and Release, each taking the pointer first; only AddRef is called here, and the
   caller's Release of what it is handed back. */
#include <stdint.h>

#define BRIDGE_ENTRY __attribute__((visibility("default")))

typedef int32_t (*RefEntry)(void* object);

static _Thread_local void* current_context;
static volatile int32_t in_server_env;

static void AddRef(void* object) {
  if (object) {
    RefEntry* table = *(RefEntry**)object;
    table[1](object);
  }
}

BRIDGE_ENTRY void SetContext(void* context, void** previous) {
  void* old = current_context;
  AddRef(context);
  current_context = context;
  if (previous) {
    *previous = old;
  } else if (old) {
    RefEntry* table = *(RefEntry**)old;
    table[2](old);
  }
}

BRIDGE_ENTRY void GetContext(void** context) {
  if (!context) return;
  AddRef(current_context);
  *context = current_context;
}

BRIDGE_ENTRY void SetInServerEnv(int32_t in_server) {
  __atomic_store_n(&in_server_env, in_server ? 1 : 0, __ATOMIC_RELEASE);
}

BRIDGE_ENTRY int32_t GetInServerEnv(void) {
  return __atomic_load_n(&in_server_env, __ATOMIC_ACQUIRE);
}
