// The seven connection functions through which client connections reach a broker. They
// form a library of their own, bound once per process: by default the built-in socket
// functions of conn_library.h; a program with its own connection pool installs a loader
// that supplies its functions instead.
#pragma once

#include <cstdint>
#include <functional>

namespace qel {

// An opaque connection handle; 0 means none.
using TConnHandle = uint32_t;

struct TConnFunctions {
  // A connected handle for "host[:port]", or 0. Exclusive 1: the connection is the
  // caller's alone and closed on release; 0: an idle one may be handed out again.
  TConnHandle (*UseConn)(const char* address, uint8_t exclusive) = nullptr;
  void (*ReleaseConn)(TConnHandle handle) = nullptr;
  // Bytes written, or -2 when the connection is lost.
  int32_t (*WriteConn)(TConnHandle handle, const void* buffer, int32_t count) = nullptr;
  // Bytes read, -1 when nothing arrived within the time-out, -2 when the connection is
  // lost; count -1 asks whether data waits.
  int32_t (*ReadConn)(TConnHandle handle, void* buffer, int32_t count) = nullptr;
  // Returns the previous time-out.
  int32_t (*SetConnTimeout)(TConnHandle handle, int32_t milliseconds) = nullptr;
  // Closes the connection and opens it again, within the milliseconds given.
  void (*ConnReconnect)(TConnHandle handle, int32_t milliseconds) = nullptr;
  void (*ConnSetPoolSize)(int32_t count) = nullptr;
};

// Fills the functions; answers false when the library cannot be had.
using TConnLibraryLoader = std::function<bool(TConnFunctions& functions)>;

// Replaces how the library is found and forgets what was bound before; an empty loader
// restores the built-in functions. Connections made before keep what they were made with.
void SetConnLibraryLoader(TConnLibraryLoader loader);

// The functions, bound at the first call. A loader that fails, or that leaves out one of
// the functions the connections call, raises "Não foi possível carregar qelconn.dll";
// nothing is remembered then, so the next call tries again.
TConnFunctions BindConnFunctions();

}  // namespace qel
