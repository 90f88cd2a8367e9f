// Rebuilds a new version of a file from its old version and a diff stream, so that
// clients fetch only what changed. Every block carries CRC-32 checks; the diff comes from
// the network, so every length and copy it names is checked against the buffers before a
// byte moves, and anything that does not fit raises "CRC Error" like a failed check.
//
// Diff stream (integers little-endian int32 unless said otherwise), block after block:
//   old length n (bytes of the old file this block consumes, read in sequence), kind byte
//   kind 0, literal: length m (0 ends the stream), CRC of the m bytes, the m bytes
//   kind 1, delta:   CRC of the rebuilt block, CRC of the n old bytes, literal length q,
//                    table length t, q literal bytes, t bytes of 10-byte copy entries
//                    (uint16 length, int32 source position in the old bytes, int32 target
//                    position in the rebuilt block, both counted from 1)
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/byte_stream.h"
#include "foundation/exception.h"

namespace qel {

// No field may exceed one buffer.
inline constexpr int32_t kDiffBufferSize = 2097152;

// Receives how many diff bytes were read since its previous call.
using TDiffProgress = std::function<void(int64_t bytes_read)>;

// Writes the new file to the output from the diff's and the old file's positions on.
// Raises Exception "CRC Error" for a failed check, an unknown kind or a length or copy
// that does not fit; read errors of the diff stream propagate. After a failure the output
// may hold part of the file: the caller discards it.
void ApplyBinaryDiff(TStream& diff, TStream& old_file, TStream& output,
                     const TDiffProgress& progress = {});

}  // namespace qel
