// Reading and writing of one stored recordset row. A row in the data stream:
//   bitmap byte count b    1 byte, a multiple of 4
//   null bitmap            b bytes, bit i set = field i is null
//   each non-null field    its bytes (field_layout.h), in field order
// The reader trusts nothing it reads: the row must lie inside the data stream, the bitmap
// must cover every field, and every length must fit inside the row. Rows come from files
// and peers, so a malformed one is refused, never read past.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/byte_stream.h"
#include "foundation/little_endian.h"
#include "recordset/bits.h"
#include "recordset/field_layout.h"

namespace qel {

// The decoded current row.
struct TRowBuffers {
  TBits nulls;
  // One per field: the field's bytes as field_layout.h gives them, without length prefix.
  // A short text keeps one zero byte after its text; a blob not read with the row is
  // empty.
  std::vector<std::string> buffers;
  // One per field: for a blob, the data-stream position of its 4-byte length; else -1.
  std::vector<int64_t> blob_positions;
};

// Decodes the row of `length` bytes at `offset` of the data stream, whose size is
// `data_size`. Blob bytes are read only when load_blobs is set. Null fields keep their
// buffers, except blobs, which are emptied. Answers false for a malformed row; row is then
// partly filled. scratch is a reusable buffer.
bool DecodeRow(TStream& data, int64_t data_size, int64_t offset, int64_t length,
               const std::vector<TFieldInfo>& fields, bool load_blobs, TRowBuffers& row,
               std::string& scratch);

// Appends a non-null field's bytes to a row image: a short text as its length and its
// text up to the first zero byte, a blob as its length and its bytes, any other field as
// exactly its fixed width (a shorter buffer is padded with zero bytes).
void AppendFieldBytes(const TFieldInfo& field, const std::string& buffer, std::string& out);
// How many bytes AppendFieldBytes appends for the buffer.
int64_t FieldByteCount(const TFieldInfo& field, const std::string& buffer);

int32_t ReadInt32(const char* bytes);
void AppendDouble(std::string& out, double value);
double ReadDouble(const char* bytes);

}  // namespace qel
