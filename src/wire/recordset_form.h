// Moves one recordset in its stream form between a local stream and a package, item by
// item, without parsing rows: the version and flags bytes, the tags block, the optional
// definitions block, then either the two temporary file names (flag 0x08) or the data
// and directory blocks (each an int32 length and the bytes).
//
// Reading from a peer takes every block in bounded pieces, so a forged length costs the
// sender the bytes and never makes the receiver allocate ahead of them. The form that
// names temporary files is refused unless the caller accepts it (only between processes
// of one machine).
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/byte_stream.h"

namespace qel {

// Called with the percentage of the form read, in the shares a recordset gives its own
// blocks: tags 0-20, definitions 20-50, data 30-90, directory 90-100.
using TFormProgress = std::function<void(int32_t percent)>;

// Copies one form (from its version byte) from source to destination. A short or
// malformed form raises EPackageError "Inconsistent package communication".
void ReadRecordsetForm(TStream& source, TStream& destination, bool accept_file_names,
                       const TFormProgress& progress = {});

// Writes the form held in source (from its position) to destination with the writes a
// recordset makes when it saves itself: one write per byte field and length, and every
// block through CopyStreams.
void WriteRecordsetForm(TStream& source, TStream& destination);

}  // namespace qel
