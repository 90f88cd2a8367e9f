/*
 * Looks at raw bytes before parsing to tell how an XML text is encoded. Wide encodings show in the
 * first two to four bytes, a declared name is cut out of the leading declaration, and UTF-8 is
 * proved by walking the sequences one by one. The functions keep no state and accept empty input.
 */
#include "foundation/xml_encoding.h"

namespace qel {

bool IsWideXmlEncoded(std::string_view bytes) {
  static constexpr std::string_view kMarks[] = {
      {"\xFF\xFE", 2}, {"\xFE\xFF", 2}, {"\x00\x00\xFE\xFF", 4}, {"<\x00", 2}, {"\x00<", 2}};
  for (std::string_view mark : kMarks) {
    if (bytes.starts_with(mark)) return true;
  }
  return false;
}

std::string DeclaredXmlEncoding(std::string_view bytes) {
  if (!bytes.starts_with("<?xml")) return {};
  const std::string_view declaration = bytes.substr(0, bytes.find("?>"));
  const std::size_t key = declaration.find("encoding");
  if (key == std::string_view::npos) return {};
  const std::size_t open = declaration.find_first_of("\"'", key);
  if (open == std::string_view::npos) return {};
  // The value ends at the same kind of quote that opened it, so encoding='UTF-8' yields utf-8; an
  // unclosed value counts as undeclared.
  const std::size_t close = declaration.find(declaration[open], open + 1);
  if (close == std::string_view::npos) return {};
  std::string value(declaration.substr(open + 1, close - open - 1));
  for (char& c : value)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return value;
}

std::size_t FirstNonUtf8Byte(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = lead < 0x80                   ? 1
                               : lead >= 0xC2 && lead < 0xE0 ? 2
                               : lead >= 0xE0 && lead < 0xF0 ? 3
                               : lead >= 0xF0 && lead < 0xF5 ? 4
                                                             : 0;
    // Length 0 stands for bytes that cannot lead a sequence: continuation bytes, 0xC0, 0xC1 and
    // 0xF5 upwards. A sequence cut off by the end is reported at its lead, so "A" followed by 0xE2
    // 0x82 gives 1.
    if (length == 0 || i + length > bytes.size()) return i;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return i;
    }
    // The second byte's range after the leads that allow less: no overlong three- or
    // four-byte form, no surrogate, nothing above U+10FFFF.
    const auto second = static_cast<unsigned char>(length > 1 ? bytes[i + 1] : 0);
    // For instance 0xE0 0x80 0x80 has valid continuation bytes but is an overlong form, and fails
    // here.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F))
      return i;
    i += length;
  }
  return std::string_view::npos;
}

bool IsValidUtf8(std::string_view bytes) { return FirstNonUtf8Byte(bytes) == std::string_view::npos; }

}  // namespace qel
