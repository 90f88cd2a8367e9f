/*
 * Puts together the URL text of a served root from its scheme, domain, port and path.
 */
#include "http/http_server_request.h"

namespace qel {

namespace {

// The casts keep bytes from 0x80 up, negative where char is signed, from counting as blanks.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string HttpUrlOfRoot(std::string_view root, int32_t port, bool https,
                          std::string_view domain) {
  root = Trim(root);
  domain = Trim(domain);
  if (domain.empty()) return {};
  std::string url = https ? "https://" : "http://";
  url += domain;
  url += ':';
  url += std::to_string(port == 0 ? 80 : port);
  if (root.empty() || root.front() != '/') url += '/';
  url += root;
  if (url.back() != '/') url += '/';
  return url;
}

}  // namespace qel
