// The method name a client calls, in its full form: optionally a server address ended by
// "@", then optionally a data-source alias ended by ":", then "library.object.method".
// Without an address the locator finds the server of the library; an extension library
// ("base!ext") is found through its base library.
#pragma once

#include <string>
#include <string_view>

namespace qel {

struct TMethodName {
  std::string address;      // text before the first "@"
  std::string data_source;  // then the text before the first ":"
  std::string method;       // what remains: the method name proper

  // The library part of the method, the text before its first ".": what the locator
  // resolves.
  std::string Library() const;
};

TMethodName ParseMethodName(std::string_view text);

}  // namespace qel
