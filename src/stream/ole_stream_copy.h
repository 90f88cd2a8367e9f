// Copying out of the operating system's stream interface, the way long texts, blobs and
// stream forms handed to the system through interfaces become bytes of its own streams.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/byte_stream.h"
#include "stream/ole_stream.h"

namespace qel {

// Copies count bytes from the source's position to the destination (count 0: the whole
// source, from its start, its size found by seeking to its end). With write_length the
// count goes first as a 32-bit integer. Answers the count. Raises Exception
// "Erro lendo stream em \"CopyStreams\"" when a read fails, answers nothing or more than
// asked, or when the size cannot be found.
int64_t CopyIStreamToStream(IOleStream& source, TStream& destination, int64_t count,
                            bool write_length);

// The whole content of the stream; empty for no stream or an empty one.
std::string IStreamToString(IOleStream* source);

}  // namespace qel
