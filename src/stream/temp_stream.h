// A file stream over a temporary file that goes away when the stream is closed: the spill
// file behind buffered temporary streams, and the named files that recordsets hand to
// other processes of the server.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "foundation/byte_stream.h"

namespace qel {

// File open modes: access in bits 0-1, sharing in bits 4-7. This platform enforces no
// sharing rules between opens, so the sharing bits are accepted and have no effect.
inline constexpr uint16_t fmOpenRead = 0x0000;
inline constexpr uint16_t fmOpenWrite = 0x0001;
inline constexpr uint16_t fmOpenReadWrite = 0x0002;
inline constexpr uint16_t fmShareExclusive = 0x0010;
inline constexpr uint16_t fmShareDenyWrite = 0x0020;
inline constexpr uint16_t fmShareDenyRead = 0x0030;
inline constexpr uint16_t fmShareDenyNone = 0x0040;

class TTempStream : public TFileStream {
 public:
  // A new file under a name from GetTempStreamFileName(), created exclusively (never an
  // existing file or a link) and readable by the owner only; removed when closed.
  explicit TTempStream(uint16_t mode = fmOpenReadWrite | fmShareDenyNone);
  // The named file, opened when it exists (never through a link) and created otherwise;
  // removed when closed if delete_on_close is set.
  TTempStream(const std::string& file_name, bool delete_on_close, uint16_t mode);
  ~TTempStream() override;

  bool KeepFile() const { return keep_file_; }

 private:
  // Adopts an opened file: its name and descriptor.
  TTempStream(std::pair<std::string, int> file, bool keep_file);

  bool keep_file_ = false;
};

}  // namespace qel
