/*
 * Builds the bytes of wire packages by hand from hex text and supplies a connection to send them
 * over. HeaderBytes gives the fixed header, CommandBytes puts the markers and lengths around it,
 * and the forms are items that can follow a command.
 */
#include "wire/package_fixture.h"

#include <cctype>
#include <stdexcept>

namespace qel::test {

std::string Hex(std::string_view hex) {
  std::string bytes;
  int high = -1;
  for (const char c : hex) {
    if (c == ' ') continue;
    const int digit = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    if (digit < 0 || digit > 15) throw std::invalid_argument("not a hex digit");
    // -1 means that no first digit is waiting. For "EA" high becomes 14, then 14 << 4 | 10 gives
    // the byte 0xEA.
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<char>(high << 4 | digit));
      high = -1;
    }
  }
  return bytes;
}

std::string CommandBytes(uint8_t reply_kind, uint8_t compression, const std::string& context) {
  // 0x84 is the header's 132 bytes. The context length goes out as one byte and three zeros, so
  // the text must stay under 256 bytes.
  return Hex("EA 03 00 00  84 00 00 00") + HeaderBytes(reply_kind, compression) +
         Hex("EB 03 00 00") + static_cast<char>(context.size()) + Hex("00 00 00") + context;
}

std::string HeaderBytes(uint8_t reply_kind, uint8_t compression) {
  std::string bytes = Hex("07 00 00 00");        // 0   call id
  bytes += Hex("0A") + "Lib.Method";             // 4   method name, length 10
  // The name field holds 100 bytes after its length byte, 10 used and 90 filled; with another name
  // the filler must change too, or every later offset moves.
  bytes += std::string(90, '\0');                //     rest of the name field
  bytes += std::string(3, '\0');                 // 105 reserved
  bytes += Hex("FF FF FF FF");                   // 108 any interface version
  bytes += std::string(4, '\0');                 // 112 reserved
  bytes += static_cast<char>(reply_kind);        // 116
  bytes += Hex("01 00 00");                      // 117 call mode 1, reserved
  bytes += Hex("32 00 00 00");                   // 120 50 rows per reply
  bytes += Hex("00 00 00 00");                   // 124 no rows received
  bytes += static_cast<char>(compression);       // 128
  bytes += std::string(3, '\0');                 // 129 reserved
  return bytes;
}

std::string EmptyForm() {
  return Hex("01 00  04 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00");
}

std::string SampleForm() {
  return Hex("01 00  04 00 00 00  00 00 00 00  40 00 00 00") + std::string(64, 'A') +
         Hex("08 00 00 00  11 12 13 14 15 16 17 18");
}

PackagePair::PackagePair() {
  conn_ = std::make_unique<TClientConn>(listener_.Address(), true);
  // One thread can connect first and accept afterwards, because the listening socket's queue
  // completes the connection.
  peer_ = std::make_unique<RawClient>(RawClient::Adopt{}, listener_.Accept());
  package_ = std::make_unique<TqelPackage>(*conn_);
}

void WriteForm(TqelPackageWriter& writer, const std::string& form) {
  TMemoryStream stream;
  stream.WriteBuffer(form.data(), static_cast<int64_t>(form.size()));
  // Writing left the position at the end of the stream.
  stream.SetPosition(0);
  writer.WriteCommandAsRecordsetForm(stream);
}

}  // namespace qel::test
