// Texts inside the system are Windows-1252 bytes, as on the wire and in stored files.
// These two routines are the only crossing to UTF-8: at the HTTP and JSON boundary, and
// for message texts written in the (UTF-8) source, which go through Ansi() once.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// UTF-8 to Windows-1252; characters the code page lacks (and broken sequences) become
// `unmapped`.
std::string Utf8ToAnsi(std::string_view utf8, char unmapped = '?');
// Windows-1252 to UTF-8; the five unassigned bytes map to U+FFFD.
std::string AnsiToUtf8(std::string_view ansi);

// The forms the HTTP gateway and the JSON readers use: unmapped characters become the
// byte 191 (an inverted question mark); every ANSI byte has a UTF-8 form.
inline std::string DecodeUTF8ToAnsi(std::string_view utf8) { return Utf8ToAnsi(utf8, '\xBF'); }
inline std::string EncodeUTF8FromAnsi(std::string_view ansi) { return AnsiToUtf8(ansi); }

// A message text from the source, as the system stores and sends it.
inline std::string Ansi(std::string_view utf8) { return Utf8ToAnsi(utf8); }

}  // namespace qel
