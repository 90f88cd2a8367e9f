// A listener on a loopback port of its own, and waits bounded in time for the tests of
// the server core.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "server/port/socket_listener.h"

namespace qel::test {

// Polls the condition every 5 ms for at most the given time.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// Opens the listener on 127.0.0.1, port chosen by the system.
void OpenOnLoopback(TqelSocketListener& listener);

}  // namespace qel::test
