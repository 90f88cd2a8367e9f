// How soon the guard tries its login again after the broker refused it (a wrong password
// in "qelguard_login.ini", a user removed): not before a delay that doubles with every
// refusal, from ten seconds up to five minutes, so that the guard never keeps knocking
// with a password that cannot work. Only the first refusal after a login that worked (or
// after the start) is logged: the broker's later answers (its own wait after refusals
// among them) say nothing new. A login that succeeds clears the count; so does a new
// broker, which has not refused anything yet.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace qel {

class TLoginBackoff {
 public:
  static constexpr uint64_t kFirstDelay = 10000;
  static constexpr uint64_t kLongestDelay = 300000;

  // `now` in milliseconds of a steady clock.
  bool MayTry(uint64_t now) const { return now >= retry_at_; }
  // The login was refused at `now` with the text: true when it is to be logged (the first
  // refusal since a login worked).
  bool Refused(uint64_t now, const std::string& message) {
    ++refusals_;
    uint64_t delay = kFirstDelay;
    for (int32_t i = 1; i < refusals_ && delay < kLongestDelay; ++i) delay *= 2;
    retry_at_ = now + std::min(delay, kLongestDelay);
    last_message_ = message;
    const bool first = !logged_;
    logged_ = true;
    return first;
  }
  void Succeeded() {
    Restart();
    last_message_.clear();
    logged_ = false;
  }
  // A new broker: the next login is tried at once; its refusal is not logged again.
  void Restart() {
    refusals_ = 0;
    retry_at_ = 0;
  }
  int32_t Refusals() const { return refusals_; }
  uint64_t RetryAt() const { return retry_at_; }
  const std::string& LastMessage() const { return last_message_; }

 private:
  int32_t refusals_ = 0;
  uint64_t retry_at_ = 0;
  std::string last_message_;
  bool logged_ = false;
};

}  // namespace qel
