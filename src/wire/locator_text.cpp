/*
 * Builds the "#COMMAND#" question texts and takes the "#RESPONSE#" answers apart into an address
 * and an optional cache lifetime, which AnswerExpiry then turns into an absolute tick count.
 */
#include "wire/locator_text.h"

#include <algorithm>
#include <charconv>

#include "platform/program.h"

namespace qel {
namespace {

constexpr std::string_view kCommandStart = "#COMMAND#";
constexpr std::string_view kResponseStart = "#RESPONSE#";
constexpr std::string_view kEnd = "#END#";
constexpr std::string_view kTimeout = "#TIMEOUT";
constexpr std::size_t kTimeoutLength = 15;  // "#TIMEOUT", six digits, one character

// Text that is not wholly a number in range gives 0, so "12x456" counts as 0 and not as 12.
int32_t NumberOrZero(std::string_view digits) {
  int32_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value);
  return error == std::errc() && stop == end ? value : 0;
}

}  // namespace

std::string LocatorQuestionText(std::string_view question) {
  std::string text(kCommandStart);
  text += question;
  text += kEnd;
  return text;
}

TLocatorAnswer ParseLocatorResponse(std::string_view text) {
  TLocatorAnswer result;
  if (text.size() >= kTimeoutLength &&
      text.substr(text.size() - kTimeoutLength, kTimeout.size()) == kTimeout) {
    result.lifetime_ms = NumberOrZero(text.substr(text.size() - 7, 6));
    text.remove_suffix(kTimeoutLength);
  }
  if (text.size() < kResponseStart.size() + kEnd.size() || !text.starts_with(kResponseStart) ||
      !text.ends_with(kEnd)) {
    return result;
  }
  std::string_view body =
      text.substr(kResponseStart.size(), text.size() - kResponseStart.size() - kEnd.size());
  const auto space = body.find(' ');
  // Without a space the whole body is the answer.
  if (space != std::string_view::npos) body.remove_prefix(space + 1);
  result.answer = body;
  return result;
}

uint64_t AnswerExpiry(const TLocatorAnswer& parsed) {
  if (!parsed.lifetime_ms) return 0;
  // A lifetime that ends at once must still differ from "never".
  const int64_t expiry = static_cast<int64_t>(platform::GetTickCount64()) + *parsed.lifetime_ms;
  // The digits may carry a minus sign, so the sum can reach zero or less.
  return static_cast<uint64_t>(std::max<int64_t>(expiry, 1));
}

std::string_view StripPriority(std::string_view address) {
  const auto percent = address.find('%');
  return percent == std::string_view::npos ? address : address.substr(percent + 1);
}

}  // namespace qel
