/*
 * Turns a password into key text with PBKDF2-HMAC-SHA256 and stores or reads the rounds and salt
 * used. The same password gives the same text only with the same parameters, so those from
 * NewPasswordKeyParams must be kept.
 */
#include "security/password_key.h"

#include <nettle/pbkdf2.h>

#include "foundation/exception.h"
#include "foundation/secure_random.h"
#include "security/record_cipher.h"
#include "security/record_primitives.h"

namespace qel {
namespace {

constexpr uint32_t kRounds = 200000;
constexpr uint32_t kFewestRounds = 10000;
constexpr uint32_t kMostRounds = 5000000;
constexpr size_t kSaltSize = 16;
constexpr size_t kKeySize = 32;

std::string Hex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

}  // namespace

TPasswordKeyParams NewPasswordKeyParams() {
  return TPasswordKeyParams{kRounds, SecureRandomString(kSaltSize)};
}

std::string PasswordKeyText(const std::string& password, const TPasswordKeyParams& params) {
  // Zero rounds selects another form, the password enciphered with itself; ReadPasswordKeyParams
  // never returns it, as zero is below its minimum.
  if (params.rounds == 0) return RecordEncipher(password, password, TCipherTextFormat::kHex);
  uint8_t key[kKeySize];
  pbkdf2_hmac_sha256(password.size(), reinterpret_cast<const uint8_t*>(password.data()),
                     params.rounds, params.salt.size(),
                     reinterpret_cast<const uint8_t*>(params.salt.data()), sizeof key, key);
  std::string text = Hex(key, sizeof key);
  // Writing through volatile keeps the compiler from dropping stores to a buffer that is about to
  // go out of scope.
  volatile uint8_t* wipe = key;
  for (size_t i = 0; i < sizeof key; ++i) wipe[i] = 0;
  return text;
}

void WritePasswordKeyParams(TStream& stream, const TPasswordKeyParams& params) {
  WriteInt32(stream, static_cast<int32_t>(params.rounds));
  WriteShortString(stream, params.salt);
}

TPasswordKeyParams ReadPasswordKeyParams(TStream& stream) {
  TPasswordKeyParams params;
  // A negative stored value turns into a huge one and fails the upper bound: -1 becomes
  // 4294967295. That bound also limits the time a damaged stream can cost.
  params.rounds = static_cast<uint32_t>(ReadInt32(stream));
  if (params.rounds < kFewestRounds || params.rounds > kMostRounds)
    throw EReadError("Password key rounds out of bounds");
  if (!ReadShortString(stream, params.salt, 64) || params.salt.size() < 8)
    throw EReadError("Password key salt out of bounds");
  return params;
}

}  // namespace qel
