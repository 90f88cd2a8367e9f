/*
 * Keeps a GMP integer beside a flag that sets an empty number apart from zero, and converts it to
 * and from text, bytes and stored words. The From functions start with an empty result and drop
 * the flag once digits are taken; the To functions test the flag before they look at the value. An
 * empty number still owns an initialised GMP value, so copying, swapping and clearing need no
 * special case.
 */
#include "security/big_int.h"

#include "foundation/exception.h"

namespace qel {

namespace {
constexpr unsigned kDigitBits = 31;
constexpr uint64_t kDigitBase = uint64_t{1} << kDigitBits;
}  // namespace

BigInt::BigInt() { mpz_init(value_); }

BigInt::BigInt(uint64_t value) : empty_(false) {
  mpz_init(value_);
  // Imported as one 8-byte word because mpz_set_ui takes an unsigned long, which has 32 bits on
  // some platforms.
  mpz_import(value_, 1, -1, sizeof value, 0, 0, &value);
}

BigInt::BigInt(const BigInt& other) : empty_(other.empty_) { mpz_init_set(value_, other.value_); }

BigInt::BigInt(BigInt&& other) noexcept : empty_(other.empty_) {
  mpz_init(value_);
  // The source is left with a valid zero, which its destructor can still clear.
  mpz_swap(value_, other.value_);
}

BigInt& BigInt::operator=(const BigInt& other) {
  mpz_set(value_, other.value_);
  empty_ = other.empty_;
  return *this;
}

BigInt& BigInt::operator=(BigInt&& other) noexcept {
  mpz_swap(value_, other.value_);
  empty_ = other.empty_;
  return *this;
}

BigInt::~BigInt() {
  // Key parts live here: leave nothing of them in freed memory.
  const size_t limbs = mpz_size(value_);
  if (limbs > 0) {
    mp_limb_t* limb = mpz_limbs_modify(value_, static_cast<mp_size_t>(limbs));
    for (size_t i = 0; i < limbs; ++i) limb[i] = 0;
  }
  mpz_clear(value_);
}

void BigInt::Clear() {
  mpz_set_ui(value_, 0);
  empty_ = true;
}

BigInt BigInt::FromBinaryText(std::string_view text) {
  BigInt result;
  if (text.empty()) return result;
  result.empty_ = false;
  const size_t bits = text.size();
  for (size_t i = 0; i < bits; ++i) {
    // For "101" the first character sets bit 2 and the last one bit 0, giving 5.
    if (text[i] == '1') mpz_setbit(result.value_, bits - 1 - i);
  }
  return result;
}

std::string BigInt::ToBinaryText() const {
  if (empty_) return "";
  if (mpz_sgn(value_) == 0) return "0";
  mpz_t magnitude;
  mpz_init(magnitude);
  mpz_abs(magnitude, value_);
  std::string text(mpz_sizeinbase(magnitude, 2) + 1, '\0');
  mpz_get_str(text.data(), 2, magnitude);
  mpz_clear(magnitude);
  text.resize(text.find('\0'));
  return text;
}

BigInt BigInt::FromBytes(std::string_view bytes) {
  BigInt result;
  if (bytes.empty()) return result;
  result.empty_ = false;
  mpz_import(result.value_, bytes.size(), 1, 1, 1, 0, bytes.data());
  return result;
}

std::string BigInt::ToBytes() const {
  if (empty_) return "";
  // mpz_export writes no bytes for zero, and no bytes would read back as empty.
  if (mpz_sgn(value_) == 0) return std::string(1, '\0');
  std::string bytes((mpz_sizeinbase(value_, 2) + 7) / 8, '\0');
  size_t written = 0;
  mpz_export(bytes.data(), &written, 1, 1, 1, 0, value_);
  bytes.resize(written);
  return bytes;
}

std::string BigInt::ToDecimal() const {
  if (empty_) return "";
  // Room for a sign and the terminator; the estimate may be one digit too large, so the text is
  // cut at the terminator.
  std::string text(mpz_sizeinbase(value_, 10) + 2, '\0');
  mpz_get_str(text.data(), 10, value_);
  text.resize(text.find('\0'));
  return text;
}

BigInt BigInt::FromDecimal(std::string_view text) {
  BigInt result;
  const std::string copy(text);
  if (copy.empty() || mpz_set_str(result.value_, copy.c_str(), 10) != 0) {
    throw Exception("Invalid decimal number");
  }
  result.empty_ = false;
  return result;
}

std::vector<uint64_t> BigInt::ToWords() const {
  std::vector<uint64_t> words;
  if (empty_) return words;
  mpz_t rest;
  mpz_init(rest);
  mpz_abs(rest, value_);
  // Place for the digit count, filled in at the end: 2^31 + 5 gives {2, 5, 1} and zero gives {1,
  // 0}.
  words.push_back(0);
  do {
    words.push_back(mpz_fdiv_ui(rest, kDigitBase));
    mpz_fdiv_q_2exp(rest, rest, kDigitBits);
  } while (mpz_sgn(rest) != 0);
  mpz_clear(rest);
  words[0] = words.size() - 1;
  return words;
}

bool BigInt::Negative() const { return mpz_sgn(value_) < 0; }

bool BigInt::AssignWords(bool negative, const std::vector<uint64_t>& words) {
  if (words.empty()) {
    Clear();
    return true;
  }
  const uint64_t digits = words[0];
  if (digits == 0) {
    // A digit count of 0 stands for no number, as an empty one.
    Clear();
    return true;
  }
  // Both checks run before value_ is touched, so a refusal leaves the number as it was.
  if (digits > words.size() - 1) return false;
  for (uint64_t i = 1; i <= digits; ++i) {
    if (words[i] >= kDigitBase) return false;
  }
  mpz_set_ui(value_, 0);
  // From the top digit down: {2, 5, 1} goes 0, 1, then 2^31 + 5.
  for (uint64_t i = digits; i >= 1; --i) {
    mpz_mul_2exp(value_, value_, kDigitBits);
    mpz_add_ui(value_, value_, static_cast<unsigned long>(words[i]));
  }
  if (negative) mpz_neg(value_, value_);
  empty_ = false;
  return true;
}

bool operator==(const BigInt& a, const BigInt& b) {
  if (a.empty_ || b.empty_) return a.empty_ == b.empty_;
  return mpz_cmp(a.value_, b.value_) == 0;
}

}  // namespace qel
