/*
 * Sorts a block of CR LF separated header lines into a TReplyHeaders in one pass. Each line is cut
 * at its first colon and tested, then its value goes to the slot of a known name or to the list of
 * others; a bad line is skipped and the pass goes on.
 */
#include "http/reply_headers.h"

#include "foundation/ansi_case.h"

namespace qel {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c <= ' ' || c >= 127) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

bool IsCleanValue(std::string_view value) {
  // A lone CR or LF survives the split at CR LF pairs, so it has to be caught here.
  for (unsigned char c : value)
    if ((c < ' ' && c != '\t') || c == 127) return false;
  return true;
}

}  // namespace

TReplyHeaders ParseReplyHeaders(std::string_view text) {
  TReplyHeaders headers;
  while (!text.empty()) {
    const size_t end = text.find("\r\n");
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    bool token = true;
    for (unsigned char c : name) token = token && IsTokenChar(c);
    if (!token || !IsCleanValue(value)) continue;

    bool known = false;
    for (size_t i = 0; i < TReplyHeaders::kKnownNames.size() && !known; ++i) {
      if (AnsiSameText(name, TReplyHeaders::kKnownNames[i])) {
        headers.known[i] = value;
        known = true;
      }
    }
    // Repeated names stay separate entries here. Once the list is full, further lines are dropped
    // silently, while known headers are still taken.
    if (!known && headers.others.size() < TReplyHeaders::kMaxOthers)
      headers.others.emplace_back(name, value);
  }
  return headers;
}

}  // namespace qel
