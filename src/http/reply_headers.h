// The extra header lines a request callback leaves in its reply, sorted into the headers
// the server treats as known (one value each, a later line replacing an earlier one) and
// up to 64 others. Lines that are not a plain "name: value" (a name that is no token, or
// control characters) are dropped, so that no reply can carry a header split in two.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel {

struct TReplyHeaders {
  static constexpr size_t kMaxOthers = 64;
  // "Content-Type", "Content-Encoding", "Location", "WWW-Authenticate", "Set-Cookie".
  static constexpr std::array<std::string_view, 5> kKnownNames{
      "Content-Type", "Content-Encoding", "Location", "WWW-Authenticate", "Set-Cookie"};

  std::array<std::string, kKnownNames.size()> known;  // empty: not given
  std::vector<std::pair<std::string, std::string>> others;

  const std::string& ContentType() const { return known[0]; }
  const std::string& ContentEncoding() const { return known[1]; }
};

TReplyHeaders ParseReplyHeaders(std::string_view text);

}  // namespace qel
