/*
 * Bounds a test's wait with a steady clock and opens a listener on the loopback address.
 */
#include "server/listener_fixture.h"

#include <thread>

namespace qel::test {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tried before the deadline check, so even a zero limit tests it once.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void OpenOnLoopback(TqelSocketListener& listener) {
  listener.SetAddress("127.0.0.1");
  listener.SetPort(0);
  listener.Open();
}

}  // namespace qel::test
