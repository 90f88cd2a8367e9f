// Tells, from the bytes a client sent so far, whether its next package is all there. The
// broker's event thread reads what an idle connection sends into the connection's
// read-ahead buffer and hands the connection to a thread only when the package can be
// read without waiting for more bytes, so a client that sends slowly, or stops half way,
// holds no thread while it does.
//
// The scan follows the framing of a client's request package: "QEL1", then commands
// (marker 1002, 132, the header, 1003 and the context, and optionally a plain recordset
// form after marker 1001) until marker 1004 or 1005. Whatever it cannot follow (other
// signatures, compressed forms, unknown markers) is left to the package reader, which
// waits for its bytes or refuses them as it always did.
#pragma once

#include <cstddef>
#include <string_view>

namespace qel {

enum class TPackageScan {
  kIncomplete,  // more bytes are needed before the package can be read
  kComplete,    // the package ends within the bytes (at the returned length)
  kUnknown,     // not a shape the scan follows: let the reader take it as it comes
};

// The scan of the bytes from the start of a package; length gets the package's length
// when it is complete.
TPackageScan ScanPackage(std::string_view bytes, std::size_t& length);

}  // namespace qel
