#include "security/elgamal.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "foundation/assertion.h"
#include "foundation/exception.h"
#include "foundation/secure_random.h"

namespace qel {
namespace {

// With a valid key about half of all k are prime to p - 1 and nearly every signature
// checks; these bounds end only the search with a broken key.
constexpr int kCoprimeAttempts = 512;
constexpr int kSignAttempts = 64;
constexpr int kSafePrimeWindows = 100000;
// The safe prime search sieves windows of this many odd candidates q by the odd primes
// below kSieveLimit.
constexpr unsigned kSieveWindow = 1u << 16;
constexpr unsigned kSieveLimit = 1u << 14;

class Scratch {
 public:
  Scratch() { mpz_init(value); }
  ~Scratch() { mpz_clear(value); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  mpz_t value;
};

// Uniform in [0, bound), bound > 0.
void RandomBelow(mpz_ptr result, mpz_srcptr bound) {
  const size_t bits = mpz_sizeinbase(bound, 2);
  std::vector<unsigned char> bytes((bits + 7) / 8);
  const unsigned spare = static_cast<unsigned>(bytes.size() * 8 - bits);
  for (;;) {
    SecureRandomBytes(bytes.data(), bytes.size());
    bytes[0] &= static_cast<unsigned char>(0xFF >> spare);
    mpz_import(result, bytes.size(), 1, 1, 1, 0, bytes.data());
    if (mpz_cmp(result, bound) < 0) break;
  }
  std::fill(bytes.begin(), bytes.end(), 0);
}

// Uniform in [2, p - 2].
void RandomInnerValue(mpz_ptr result, mpz_srcptr p) {
  Scratch span;
  mpz_sub_ui(span.value, p, 3);
  RandomBelow(result, span.value);
  mpz_add_ui(result, result, 2);
}

bool HasDigits(const BigInt& n) { return !n.IsEmpty(); }

const std::vector<unsigned>& SmallOddPrimes() {
  static const std::vector<unsigned> primes = [] {
    std::vector<bool> composite(kSieveLimit);
    std::vector<unsigned> found;
    for (unsigned n = 3; n < kSieveLimit; n += 2) {
      if (composite[n]) continue;
      found.push_back(n);
      for (unsigned m = n * n; m < kSieveLimit; m += 2 * n) composite[m] = true;
    }
    return found;
  }();
  return primes;
}

// Marks the offsets k of the window (candidates q = start + 2k, start odd) for which q or
// p = 2q + 1 is divisible by a small prime s. q = start + 2k is 0 mod s at
// k = -r / 2, and p = 2 start + 1 + 4k at k = -(2r + 1) / 4, with r = start mod s. Only
// primes below the start sieve, so that no q is struck for being one of them.
void StrikeSmallFactors(mpz_srcptr start, std::vector<bool>& struck) {
  std::fill(struck.begin(), struck.end(), false);
  for (const unsigned s : SmallOddPrimes()) {
    if (mpz_cmp_ui(start, s) <= 0) break;
    const uint64_t r = mpz_fdiv_ui(start, s);
    const uint64_t half = (s + 1) / 2;  // the inverse of 2 mod s
    const uint64_t quarter = half * half % s;
    const uint64_t q_zero = (s - r) % s * half % s;
    const uint64_t p_zero = (s - (2 * r + 1) % s) % s * quarter % s;
    for (uint64_t k = q_zero; k < struck.size(); k += s) struck[k] = true;
    for (uint64_t k = p_zero; k < struck.size(); k += s) struck[k] = true;
  }
}

// A safe prime p = 2q + 1 of exactly `bits` bits, q prime as well. Nearly every prime q
// has a composite 2q + 1, so a search that finds the next prime q and only then tests p
// spends seconds per key; here a sieve strikes every q of a window for which q or p has a
// small factor, and the rest are screened by one quick test of each before the full tests.
bool FindSafePrime(unsigned bits, mpz_ptr q, mpz_ptr p) {
  std::vector<bool> struck(kSieveWindow);
  Scratch start;
  for (int window = 0; window < kSafePrimeWindows; ++window) {
    // q of bits - 1 bits, top bit set, odd.
    const BigInt random = RandomBigInt(bits - 2);
    mpz_set(start.value, random.Get());
    mpz_setbit(start.value, bits - 2);
    mpz_setbit(start.value, 0);
    StrikeSmallFactors(start.value, struck);
    for (unsigned k = 0; k < kSieveWindow; ++k) {
      if (struck[k]) continue;
      mpz_add_ui(q, start.value, 2 * static_cast<unsigned long>(k));
      mpz_mul_2exp(p, q, 1);
      mpz_add_ui(p, p, 1);
      if (mpz_sizeinbase(p, 2) != bits) break;
      if (mpz_probab_prime_p(q, 1) == 0 || mpz_probab_prime_p(p, 1) == 0) continue;
      if (mpz_probab_prime_p(q, 40) > 0 && mpz_probab_prime_p(p, 40) > 0) return true;
    }
  }
  return false;
}

}  // namespace

void KeyFromText(std::string_view text, TPublicKey& key) {
  BigInt* const parts[] = {&key.p, &key.g, &key.y, &key.x};
  size_t index = 0;
  size_t start = 0;
  for (size_t at = text.find(';'); at != std::string_view::npos && index < 4;
       at = text.find(';', start)) {
    *parts[index++] = BigInt::FromBinaryText(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string KeyToText(const TPublicKey& key) {
  return key.p.ToBinaryText() + ";" + key.g.ToBinaryText() + ";" + key.y.ToBinaryText() + ";" +
         key.x.ToBinaryText() + ";";
}

std::string KeyToCipherText(const TPublicKey& key) {
  return key.g.ToDecimal() + "|" + key.p.ToDecimal() + "|" + key.y.ToDecimal();
}

BigInt HexToBigInt(std::string_view text) {
  std::string bits;
  bits.reserve(text.size() * 4);
  for (const char c : text) {
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    if (value < 0) continue;
    for (int bit = 3; bit >= 0; --bit) bits += (value >> bit & 1) ? '1' : '0';
  }
  return BigInt::FromBinaryText(bits);
}

BigInt RandomBigInt(unsigned bits) {
  BigInt result(0);
  if (bits == 0) return result;
  Scratch bound;
  mpz_setbit(bound.value, bits);
  RandomBelow(result.Set(), bound.value);
  return result;
}

bool VerifySignature(const TPublicKey& key, std::string_view message,
                     const TSignature& signature) {
  if (!HasDigits(key.p) || !HasDigits(key.g) || !HasDigits(key.y)) return false;
  if (signature.a.empty() || signature.b.empty() || message.empty()) return false;
  if (mpz_cmp_ui(key.p.Get(), 3) <= 0) return false;
  const BigInt a = BigInt::FromBytes(signature.a);
  const BigInt b = BigInt::FromBytes(signature.b);
  const BigInt m = BigInt::FromBytes(message);
  Scratch p_minus_one;
  mpz_sub_ui(p_minus_one.value, key.p.Get(), 1);
  // 0 < a < p and 0 < b < p - 1: outside them the check equation can be met without the key.
  if (mpz_sgn(a.Get()) <= 0 || mpz_cmp(a.Get(), key.p.Get()) >= 0) return false;
  if (mpz_sgn(b.Get()) <= 0 || mpz_cmp(b.Get(), p_minus_one.value) >= 0) return false;

  Scratch left, right, term;
  mpz_powm(left.value, key.y.Get(), a.Get(), key.p.Get());
  mpz_powm(term.value, a.Get(), b.Get(), key.p.Get());
  mpz_mul(left.value, left.value, term.value);
  mpz_mod(left.value, left.value, key.p.Get());
  mpz_powm(right.value, key.g.Get(), m.Get(), key.p.Get());
  return mpz_cmp(left.value, right.value) == 0;
}

bool SignText(const TPublicKey& key, std::string_view message, TSignature& signature) {
  if (!HasDigits(key.p) || !HasDigits(key.g) || !HasDigits(key.y) || !HasDigits(key.x)) {
    AssertionFailure("elgamal_g");
  }
  if (mpz_cmp_ui(key.p.Get(), 3) <= 0 || mpz_even_p(key.p.Get())) return false;
  Scratch p_minus_one, k, gcd, a, inverse, b;
  mpz_sub_ui(p_minus_one.value, key.p.Get(), 1);
  bool coprime = false;
  for (int attempt = 0; attempt < kCoprimeAttempts && !coprime; ++attempt) {
    RandomInnerValue(k.value, key.p.Get());
    mpz_gcd(gcd.value, k.value, p_minus_one.value);
    coprime = mpz_cmp_ui(gcd.value, 1) == 0;
  }
  if (!coprime) return false;

  const BigInt m = BigInt::FromBytes(message);
  mpz_powm_sec(a.value, key.g.Get(), k.value, key.p.Get());
  mpz_invert(inverse.value, k.value, p_minus_one.value);
  mpz_mul(b.value, key.x.Get(), a.value);
  mpz_sub(b.value, m.Get(), b.value);
  mpz_mul(b.value, b.value, inverse.value);
  mpz_mod(b.value, b.value, p_minus_one.value);
  mpz_set_ui(k.value, 0);
  mpz_set_ui(inverse.value, 0);

  BigInt a_number, b_number;
  mpz_set(a_number.Set(), a.value);
  mpz_set(b_number.Set(), b.value);
  signature.a = a_number.ToBytes();
  signature.b = b_number.ToBytes();
  return VerifySignature(key, message, signature);
}

void SignUntilValid(const TPublicKey& key, std::string_view message, TSignature& signature) {
  for (int attempt = 0; attempt < kSignAttempts; ++attempt) {
    if (SignText(key, message, signature)) return;
  }
  throw Exception("Could not sign: the key does not check its own signatures");
}

TPublicKey GenerateKey(unsigned bits) {
  if (bits < 16) throw Exception("Key size too small");
  TPublicKey key;
  Scratch q, p, check, two;
  mpz_set_ui(two.value, 2);
  if (!FindSafePrime(bits, q.value, p.value)) throw Exception("No safe prime found");
  mpz_set(key.p.Set(), p.value);
  // g generates the whole group exactly when neither g^2 nor g^q is 1 (p = 2q + 1).
  bool generator = false;
  for (int attempt = 0; attempt < kCoprimeAttempts && !generator; ++attempt) {
    RandomInnerValue(key.g.Set(), p.value);
    mpz_powm(check.value, key.g.Get(), two.value, p.value);
    if (mpz_cmp_ui(check.value, 1) == 0) continue;
    mpz_powm(check.value, key.g.Get(), q.value, p.value);
    generator = mpz_cmp_ui(check.value, 1) != 0;
  }
  if (!generator) throw Exception("No generator found");
  RandomInnerValue(key.x.Set(), p.value);
  mpz_powm_sec(key.y.Set(), key.g.Get(), key.x.Get(), p.value);
  return key;
}

}  // namespace qel
