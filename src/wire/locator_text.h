// The texts of the locator protocol, the same over UDP broadcasts and TCP "QLLS"
// packages. A question is "#COMMAND#", the command, a space, its argument and "#END#".
// An answer is "#RESPONSE#", the kind ("LIBRARY" or "FILES"), a space, the address and
// "#END#"; the address may start with a priority and "%" ("0%10.1.2.3"), and the answer
// may be followed by a cache lifetime of 15 characters: "#TIMEOUT", six decimal digits of
// milliseconds and one further character.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

inline constexpr char kServerImplementsLibrary[] = "SERVER_IMPLEMENTS_LIBRARY";
inline constexpr char kServerImplementsLibrary2[] = "SERVER_IMPLEMENTS_LIBRARY_2";
inline constexpr char kServerImplementsLibrary3[] = "SERVER_IMPLEMENTS_LIBRARY_3";
inline constexpr char kServerImplementsFiles[] = "SERVER_IMPLEMENTS_FILES";

// "#COMMAND#" + question + "#END#"; the question is the command, a space and the argument.
std::string LocatorQuestionText(std::string_view question);

struct TLocatorAnswer {
  // The address part of the answer, priority included; empty when the text does not parse.
  std::string answer;
  // How long the answer may be cached, when the text carries a lifetime (0 when its
  // digits are not a number); none: for ever.
  std::optional<int32_t> lifetime_ms;
};

TLocatorAnswer ParseLocatorResponse(std::string_view text);

// The tick count (GetTickCount64) at which an answer parsed now expires; 0: never.
uint64_t AnswerExpiry(const TLocatorAnswer& parsed);

// The text after the first "%", or the whole text without one.
std::string_view StripPriority(std::string_view address);

}  // namespace qel
