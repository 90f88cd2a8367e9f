// Known-answer tests of the digests and the block cipher under the security records, and
// the record cipher's chaining checked block by block against the block function.
#include <gtest/gtest.h>
#include <nettle/twofish.h>

#include <string>

#include "foundation/exception.h"
#include "security/digest.h"
#include "security/record_cipher.h"
#include "security/ripemd256.h"

namespace qel {
namespace {

// Compares RIPEMD-256, SHA-1 and Twofish with fixed expected outputs, then uses the block function
// to work out by hand what the record cipher must produce. The helper here gives a digest as
// upper-case hex, so it compares directly with the tables. BlockEncrypt takes the RIPEMD-256
// digest of the password as the key, and with Xor it rebuilds each step of the chaining. The last
// test runs the cipher both ways over growing lengths, in raw and hex form.
std::string Hex(const TRipemd256Digest& digest) {
  return HexText(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// A null digest means there is no expected value for that input, and the test skips that
// algorithm.
struct DigestCase {
  std::string input;
  const char* ripemd256;
  const char* sha1;
};

// The 56-byte and 62-byte inputs leave no room in the first 64-byte block for the padding byte and
// the 8-byte length, so they need a second block.
const DigestCase kDigestCases[] = {
    {"", "02BA4C4E5F8ECD1877FC52D64D30E37A2D9774FB1E5D026380AE0168E3C5522D",
     "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
    {"a", "F9333E45D857F5D90A91BAB70A1EBA0CFB1BE4B0783C9ACFCD883A9134692925", nullptr},
    {"abc", "AFBD6E228B9D8CBBCEF5CA2D03E6DBA10AC0BC7DCBE4680E1E42D2E975459B65",
     "A9993E364706816ABA3E25717850C26C9CD0D89D"},
    {"message digest", "87E971759A1CE47A514D5C914C392C9018C7C46BC14465554AFCDF54A5070C0E",
     nullptr},
    {"abcdefghijklmnopqrstuvwxyz",
     "649D3034751EA216776BF9A18ACC81BC7896118A5197968782DD1FD97D8D5133", nullptr},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "3843045583AAC6C8C8D9128573E7A9809AFB2A0F34CCC36EA9E72F16F6368E3F",
     "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "5740A408AC16B720B84424AE931CBB1FE363D1D0BF4017F1A89F7EA6DE77A0B8", nullptr},
};

TEST(Digests, PublishedVectors) {
  for (const DigestCase& c : kDigestCases) {
    if (c.ripemd256) {
      EXPECT_EQ(Hex(Ripemd256(c.input)), c.ripemd256) << '"' << c.input << '"';
    }
    if (c.sha1) {
      EXPECT_EQ(DigestText(c.input), c.sha1) << '"' << c.input << '"';
    }
  }
  std::string digits;
  // Eighty bytes: one full block and 16 bytes of the next.
  for (int i = 0; i < 8; ++i) digits += "1234567890";
  EXPECT_EQ(Hex(Ripemd256(digits)),
            "06FDCC7A409548AAF91368C06A6275B553E3F099BF0EA4EDFD6778DF89A890DD");
  // A million bytes is exactly 15625 blocks of 64, so the padding fills a block of its own.
  EXPECT_EQ(Hex(Ripemd256(std::string(1000000, 'a'))),
            "AC953744E10E31514C150D4D8D7B677342E33399788296E43AE4850CE4F97978");
  EXPECT_EQ(DigestText(std::string(1000000, 'a')), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
}

TEST(Digests, PaddingBoundaries) {
  // Lengths around the 56- and 64-byte padding edges must all differ and stay stable.
  std::string previous;
  // 55 bytes are the most that fit in one block with the padding byte and the length (55 + 1 + 8 =
  // 64). The range from 54 to 66 crosses that edge and the full block at 64.
  for (size_t n = 54; n <= 66; ++n) {
    const std::string digest = Hex(Ripemd256(std::string(n, 'x')));
    // The second computation would show state left over from an earlier call.
    EXPECT_EQ(digest, Hex(Ripemd256(std::string(n, 'x'))));
    EXPECT_NE(digest, previous);
    previous = digest;
  }
}

TEST(Digests, HexTextRoundTripAndBadInput) {
  // The explicit length of 4 is needed because the text starts with a zero byte, where a plain
  // literal would end.
  EXPECT_EQ(HexText(std::string("\x00\x0f\xa5\xff", 4)), "000FA5FF");
  EXPECT_EQ(HexBytes("000fA5FF"), std::string("\x00\x0f\xa5\xff", 4));
  // Three digits do not make whole bytes, and "GG" below has the right length but no hex digits.
  EXPECT_THROW(HexBytes("ABC"), Exception);
  EXPECT_THROW(HexBytes("GG"), Exception);
}

struct TwofishCase {
  const char* key;
  const char* plain;
  const char* cipher;
};

TEST(Twofish, PublishedVectors) {
  const TwofishCase cases[] = {
      {"00000000000000000000000000000000", "00000000000000000000000000000000",
       "9F589F5CF6122C32B6BFEC2F2AE8C35A"},
      {"0123456789ABCDEFFEDCBA98765432100011223344556677", "00000000000000000000000000000000",
       "CFD1D2E5A9BE9CDF501F13B892BD2248"},
      {"0123456789ABCDEFFEDCBA987654321000112233445566778899AABBCCDDEEFF",
       "00000000000000000000000000000000", "37527BE0052334B89F0CFCCAE87CFA20"},
  };
  for (const TwofishCase& c : cases) {
    const std::string key = HexBytes(c.key);
    const std::string plain = HexBytes(c.plain);
    twofish_ctx context;
    // The key size selects the variant: the three keys have 16, 24 and 32 bytes.
    twofish_set_key(&context, key.size(), reinterpret_cast<const uint8_t*>(key.data()));
    std::string out(16, '\0');
    twofish_encrypt(&context, 16, reinterpret_cast<uint8_t*>(out.data()),
                    reinterpret_cast<const uint8_t*>(plain.data()));
    EXPECT_EQ(HexText(out), c.cipher) << c.key;
    std::string back(16, '\0');
    twofish_decrypt(&context, 16, reinterpret_cast<uint8_t*>(back.data()),
                    reinterpret_cast<const uint8_t*>(out.data()));
    EXPECT_EQ(back, plain);
  }
}

// E under the record cipher's key for a password.
std::string BlockEncrypt(const std::string& password, const std::string& block) {
  // The digest has 32 bytes, which is exactly the size of the 256-bit key set below.
  const TRipemd256Digest key = Ripemd256(password);
  twofish_ctx context;
  twofish256_set_key(&context, key.data());
  std::string out(16, '\0');
  twofish_encrypt(&context, 16, reinterpret_cast<uint8_t*>(out.data()),
                  reinterpret_cast<const uint8_t*>(block.data()));
  return out;
}

// The result has the length of a, so b must be at least as long.
std::string Xor(const std::string& a, const std::string& b) {
  std::string out(a.size(), '\0');
  for (size_t i = 0; i < a.size(); ++i) out[i] = static_cast<char>(a[i] ^ b[i]);
  return out;
}

TEST(RecordCipher, ChainsBlocksFromTheEncryptedOnesBlock) {
  const std::string password = "3|23|8";
  const std::string plain = "0123456789abcdefFEDCBA9876543210xyz";  // two blocks and 3 bytes
  const std::string enciphered = RecordEncipher(password, plain);
  // The output is as long as the input, 35 bytes here, so the cipher adds no padding.
  ASSERT_EQ(enciphered.size(), plain.size());

  // The chain starts from the encrypted block of 0xFF bytes, not from that block itself.
  std::string feedback = BlockEncrypt(password, std::string(16, '\xFF'));
  const std::string c1 = BlockEncrypt(password, Xor(plain.substr(0, 16), feedback));
  EXPECT_EQ(enciphered.substr(0, 16), c1);
  // The feedback for the next block is the cipher block XORed with the previous feedback. In
  // ordinary CBC it would be the cipher block alone, so the second block would already differ.
  feedback = Xor(c1, feedback);
  const std::string c2 = BlockEncrypt(password, Xor(plain.substr(16, 16), feedback));
  EXPECT_EQ(enciphered.substr(16, 16), c2);
  feedback = Xor(c2, feedback);
  // The short tail is not enciphered as a block: the feedback is encrypted once more and its first
  // 3 bytes are XORed with the 3 bytes left.
  const std::string pad = BlockEncrypt(password, feedback);
  EXPECT_EQ(enciphered.substr(32), Xor(plain.substr(32), pad.substr(0, 3)));
}

TEST(RecordCipher, RoundTripsEveryLengthAndBothTextFormats) {
  std::string plain;
  // Lengths 0 to 49 cover the empty text, tails of every size and one to three whole blocks.
  for (int n = 0; n <= 49; ++n) {
    EXPECT_EQ(RecordDecipher("pw", RecordEncipher("pw", plain)), plain) << n;
    const std::string hex = RecordEncipher("pw", plain, TCipherTextFormat::kHex);
    EXPECT_EQ(hex, HexText(RecordEncipher("pw", plain)));
    EXPECT_EQ(RecordDecipher("pw", hex, TCipherTextFormat::kHex), plain);
    // Each pass adds one byte for the next length. The value wraps at 256: n = 7 gives 259, stored
    // as 3.
    plain += static_cast<char>(n * 37);
  }
  EXPECT_NE(RecordEncipher("pw", plain), RecordEncipher("pW", plain));
  // A wrong password gives other bytes, not an error, so a caller cannot rely on an exception to
  // notice it.
  EXPECT_NE(RecordDecipher("other", RecordEncipher("pw", plain)), plain);
  EXPECT_THROW(RecordDecipher("pw", "XYZ", TCipherTextFormat::kHex), Exception);
}

}  // namespace
}  // namespace qel
