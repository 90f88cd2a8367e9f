// The guard's own seven connection functions, over its connection pool: while a
// TGuardConnections lives, every client connection the process makes (TClientConn, and
// so every broker method call) goes through them rather than through the built-in ones.
#pragma once

#include <cstdint>

#include "wire/conn_functions.h"

namespace qel {

class TConnectionPool;

// The functions; without a pool (no TGuardConnections) UseConn answers none.
TConnFunctions GuardConnFunctions();

class TGuardConnections {
 public:
  // Makes the pool (at most four idle connections per address) and binds the functions.
  TGuardConnections();
  // Gives the built-in functions back, closes the pool's connections and stops the sweeper.
  ~TGuardConnections();
  TGuardConnections(const TGuardConnections&) = delete;
  TGuardConnections& operator=(const TGuardConnections&) = delete;

  TConnectionPool& Pool();
};

}  // namespace qel
