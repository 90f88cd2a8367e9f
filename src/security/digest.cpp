/*
 * Writes bytes as hexadecimal text, reads such text back, and computes SHA-1 through nettle, whose
 * digest size sets the length of the result.
 */
#include "security/digest.h"

#include <nettle/sha1.h>

#include "foundation/exception.h"

namespace qel {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Lets HexBytes tell a bad character from the digit 0.
  return -1;
}

}  // namespace

std::string HexText(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Made unsigned first, since shifting a negative char would give a negative index into
    // kDigits.
    const auto b = static_cast<unsigned char>(c);
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::string HexBytes(std::string_view text) {
  // Refusing an odd length here keeps text[i + 1] in range below; an empty text gives no bytes.
  if (text.size() % 2 != 0) throw Exception("Invalid hexadecimal text");
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) throw Exception("Invalid hexadecimal text");
    // "4F" gives 4 << 4 | 15 = 79.
    bytes += static_cast<char>(high << 4 | low);
  }
  return bytes;
}

std::string Sha1Digest(std::string_view bytes) {
  sha1_ctx context;
  sha1_init(&context);
  sha1_update(&context, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  std::string digest(SHA1_DIGEST_SIZE, '\0');
  sha1_digest(&context, SHA1_DIGEST_SIZE, reinterpret_cast<uint8_t*>(digest.data()));
  return digest;
}

std::string DigestText(std::string_view bytes) {
  return HexText(Sha1Digest(bytes));
}

}  // namespace qel
