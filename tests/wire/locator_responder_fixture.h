// A forced locator server for the tests: it listens on 127.0.0.1, takes one "QLLS"
// question per connection and answers with the next of its texts (an empty text: an
// empty reply), written byte by byte without the package classes.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "wire/loopback_fixture.h"

namespace qel::test {

// Four bytes, little-endian.
std::string Int32(int32_t value);

class LocatorResponder {
 public:
  explicit LocatorResponder(std::vector<std::string> replies);
  ~LocatorResponder();
  LocatorResponder(const LocatorResponder&) = delete;
  LocatorResponder& operator=(const LocatorResponder&) = delete;

  std::string Address() const { return listener_.Address(); }
  // The bytes of each question; waits until the responder has answered all its texts (or
  // a connection did not come in time).
  std::vector<std::string> Requests();

 private:
  void Serve();

  std::vector<std::string> replies_;
  std::vector<std::string> requests_;
  RawListener listener_;
  std::thread thread_;
};

}  // namespace qel::test
