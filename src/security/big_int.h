// Big integers of the signature records over GMP. A number may be "empty" (it has no
// digits at all, as an unset key part), which is distinct from zero. The conversions are
// the ones stored records and key texts use: binary-digit text, big-endian base-256 bytes,
// decimal text, and the stored word form (a digit count, then base-2^31 digits).
#pragma once

#include <gmp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

class BigInt {
 public:
  BigInt();  // empty
  explicit BigInt(uint64_t value);
  BigInt(const BigInt& other);
  BigInt(BigInt&& other) noexcept;
  BigInt& operator=(const BigInt& other);
  BigInt& operator=(BigInt&& other) noexcept;
  ~BigInt();

  bool IsEmpty() const { return empty_; }
  void Clear();  // back to empty

  // "1" sets a bit, any other character leaves it 0; most significant first. "" is empty.
  static BigInt FromBinaryText(std::string_view text);
  // Most significant first, no leading zeros, "0" for zero, "" for empty.
  std::string ToBinaryText() const;
  // Big-endian base 256. "" is empty.
  static BigInt FromBytes(std::string_view bytes);
  // No leading zero bytes; zero is one zero byte; empty gives "".
  std::string ToBytes() const;
  // Decimal with "-" before a negative number; "" for empty.
  std::string ToDecimal() const;
  // Raises Exception on a text that is not a decimal number.
  static BigInt FromDecimal(std::string_view text);

  // Stored word form: words[0] is the digit count d, words[1..d] the base-2^31 digits,
  // least significant first. Empty gives no words.
  std::vector<uint64_t> ToWords() const;
  bool Negative() const;
  // False (and this left unchanged) when the words are not a valid stored form.
  bool AssignWords(bool negative, const std::vector<uint64_t>& words);

  mpz_srcptr Get() const { return value_; }
  // For arithmetic results: the number is no longer empty.
  mpz_ptr Set() {
    empty_ = false;
    return value_;
  }

  friend bool operator==(const BigInt& a, const BigInt& b);

 private:
  mpz_t value_;
  bool empty_ = true;
};

}  // namespace qel
