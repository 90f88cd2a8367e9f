// Free functions over byte streams: reading length-prefixed texts and blocks written by
// TqelStream, skipping blocks, and the block copier with progress that every stream copy
// of the system goes through.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/byte_stream.h"

namespace qel {

// Reads an integer length n and n bytes; the result is n + 1 bytes, the text and one zero
// byte. Raises Exception "Invalid string size reading string in TqelStream.ReadString" on a
// short length or text, and EAssertionFailed "Invalid string size reading string in
// TqelStream.ReadStringWithNullTerm" for a length above 65535, below 0 or past the end.
std::string ReadStringWithNullTerm(TStream& stream);

// Reads an integer n; when n > 0 copies the next n bytes of source to destination.
void ReadStreamBlock(TStream& source, TStream& destination);

// Reads an integer n and moves the position n bytes forward; raises EReadError "Stream read
// error" for a negative n.
void SkipBlock(TStream& stream);

// Called with the context and the percentage copied, each time the percentage changes.
using TCopyProgress = std::function<void(void* context, int32_t percent)>;

// Copies count bytes from source's position to destination (count 0: all of source from
// its start). A TqelRemoteStream destination sees BeginTransfer and EndTransfer around the
// copy. Raises Exception "Stream copy error at qelStreams.CopyStreams" when source ends
// early, and EWriteError "Stream write error" on a short write.
void CopyStreams(TStream& source, TStream& destination, int64_t count,
                 const TCopyProgress& progress = {}, void* progress_context = nullptr);

}  // namespace qel
