// Texts inside the system are Windows-1252 bytes, as on the wire and in stored files.
// These two routines are the only crossing to UTF-8: at the HTTP and JSON boundary, and
// for message texts written in the (UTF-8) source, which go through Ansi() once.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// UTF-8 to Windows-1252; characters the code page lacks become '?'.
std::string Utf8ToAnsi(std::string_view utf8);
// Windows-1252 to UTF-8; the five unassigned bytes map to U+FFFD.
std::string AnsiToUtf8(std::string_view ansi);

// A message text from the source, as the system stores and sends it.
inline std::string Ansi(std::string_view utf8) { return Utf8ToAnsi(utf8); }

}  // namespace qel
