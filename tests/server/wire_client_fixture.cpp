/*
 * Builds request packages as byte strings, sends them over a loopback TCP socket and takes the
 * replies apart. On the way out RecordsetForm produces the form, Command puts markers around
 * header, context and form, and Package adds the signature and the end marker. On the way in
 * ReadReply walks the same markers and leaves the recordset to ReadForm, whose directory then
 * locates the rows that DecodeRow can split. The connection lives in fd_, where -1 means closed.
 * Reads consume the stream in order, so each one must take exactly its own bytes or the next
 * starts in the wrong place.
 */
#include "server/wire_client_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

#include "foundation/block_codec.h"

namespace qel::test {
namespace {

constexpr int32_t kMarkerText = 1000;
constexpr int32_t kMarkerRecordset = 1001;
constexpr int32_t kMarkerCommand = 1002;
constexpr int32_t kMarkerContext = 1003;
constexpr int32_t kMarkerEnd = 1004;
constexpr int32_t kMarkerCompressed = 1006;
constexpr size_t kChunkInput = 10240;

// The length in front counts the compressed bytes, not the size of the piece; ReadForm needs it to
// know how much to receive before decompressing.
std::string Chunk(std::string_view piece) {
  const std::string block = CompressBlock(piece);
  return Bytes().Block(block);
}

// A form of 20000 bytes becomes chunks holding 1, 1, 10240 and 9758 bytes before compression. An
// empty form gives no chunk at all.
std::string Chunks(std::string_view form) {
  std::string out;
  size_t at = 0;
  // The version byte and the flags byte are written one by one, so each is a chunk.
  for (int i = 0; i < 2 && at < form.size(); ++i, ++at) out += Chunk(form.substr(at, 1));
  while (at < form.size()) {
    const size_t n = std::min(kChunkInput, form.size() - at);
    out += Chunk(form.substr(at, n));
    at += n;
  }
  return out;
}

// An entry has no overall length, so the empty strings and zero bytes must stay: dropping one
// would shift everything read after it.
std::string DefinitionEntry(const FieldShape& field) {
  Bytes entry;
  entry.Short(field.name).Byte(static_cast<uint8_t>(field.letter)).Int16(field.size);
  entry.Int16(field.letter == '+' ? 0x0400 : 0);  // flags (format version above 35)
  entry.Byte(field.decimals);
  entry.Short("");   // record type name
  entry.Long("");    // calculation expression
  entry.Byte(0);     // projection type
  entry.Byte(0);     // no nested set
  entry.Long("");    // source expression (format version 37)
  return entry;
}

}  // namespace

std::string DefinitionsForm(const FormShape& shape) {
  Bytes defs;
  // The format version 37 must agree with DefinitionEntry, which writes the flags and the source
  // expression because of it.
  defs.Byte(1).Block(shape.library).Block(shape.full_name).Int16(0).Int16(37).Byte(shape.kind);
  defs.Int32(static_cast<int32_t>(shape.fields.size()));
  for (const FieldShape& field : shape.fields) defs.Raw(DefinitionEntry(field));
  return defs;
}

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait forever"; with zero it checks
// once and returns.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

}  // namespace

Bytes& Bytes::Byte(uint8_t value) {
  bytes_.push_back(static_cast<char>(value));
  return *this;
}

Bytes& Bytes::Int16(uint16_t value) {
  Byte(value & 0xFF);
  return Byte(value >> 8);
}

// Shifting the unsigned copy gives negative values their two's complement bytes: -1 becomes four
// 0xFF bytes.
Bytes& Bytes::Int32(int32_t value) {
  const auto u = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) Byte((u >> (8 * i)) & 0xFF);
  return *this;
}

// The bit pattern is copied into an integer and written by shifts, so the byte order does not
// depend on the host.
Bytes& Bytes::Double(double value) {
  uint64_t u = 0;
  std::memcpy(&u, &value, sizeof u);
  for (int i = 0; i < 8; ++i) Byte((u >> (8 * i)) & 0xFF);
  return *this;
}

Bytes& Bytes::Raw(std::string_view bytes) {
  bytes_.append(bytes);
  return *this;
}

Bytes& Bytes::Block(std::string_view bytes) {
  Int32(static_cast<int32_t>(bytes.size()));
  return Raw(bytes);
}

// The text must be at most 255 bytes, since its length is cast to one byte while the text goes in
// whole. Long has the same rule at 65535.
Bytes& Bytes::Short(std::string_view text) {
  Byte(static_cast<uint8_t>(text.size()));
  return Raw(text);
}

Bytes& Bytes::Long(std::string_view text) {
  Int16(static_cast<uint16_t>(text.size()));
  return Raw(text);
}

// Starts at the highest byte and shifts down to the lowest. The uint8_t cast keeps a char of 0x80
// or more from being sign-extended over the other bytes. The caller makes sure that four bytes
// exist at offset.
int32_t ReadInt32At(std::string_view bytes, size_t offset) {
  uint32_t u = 0;
  for (int i = 3; i >= 0; --i) u = (u << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return static_cast<int32_t>(u);
}

double ReadDoubleAt(std::string_view bytes, size_t offset) {
  uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = (u << 8) | static_cast<uint8_t>(bytes[offset + i]);
  double value = 0;
  std::memcpy(&value, &u, sizeof value);
  return value;
}

std::string IntValue(int32_t value) { return Bytes().Int32(value); }
std::string DoubleValue(double value) { return Bytes().Double(value); }
std::string TextValue(std::string_view text) { return Bytes().Block(text); }
std::string BoolValue(bool value) { return Bytes().Int16(value ? 0xFFFF : 0); }
std::string DateValue(int32_t day) { return Bytes().Int32(day).Int32(0); }
std::string TimeValue(int32_t milliseconds) { return Bytes().Int32(0).Int32(milliseconds); }
std::string DateTimeValue(int32_t day, int32_t milliseconds) {
  // Multiplying as double matters: in int32_t the product would overflow from day 25 on. Day 2
  // with 1000 ms gives 172801000.
  return Bytes().Double(static_cast<double>(day) * 86400000.0 + milliseconds);
}

std::string TagBagForm(const std::vector<std::pair<std::string, std::string>>& tags) {
  Bytes form;
  form.Int32(static_cast<int32_t>(tags.size()));
  // Pairs keep their order and duplicates are written as they are; ReadForm keeps the last value
  // of a repeated name.
  for (const auto& [name, value] : tags) form.Block(name).Block(value);
  return form;
}

std::string RowBytes(const Row& row) {
  // Rounds up to whole 32-bit words: 3 fields take 4 bytes, 33 take 8, and an empty row takes
  // none, leaving just the zero count byte.
  const size_t bitmap_bytes = ((row.size() + 31) / 32) * 4;
  std::string bitmap(bitmap_bytes, '\0');
  std::string values;
  for (size_t i = 0; i < row.size(); ++i) {
    if (!row[i]) {
      // Field 9 is bit 1 of byte 1. A null field adds no value bytes, so a reader must look at the
      // bitmap before it moves on to the next value.
      bitmap[i / 8] = static_cast<char>(bitmap[i / 8] | (1 << (i % 8)));
    } else {
      values += *row[i];
    }
  }
  return Bytes().Byte(static_cast<uint8_t>(bitmap_bytes)).Raw(bitmap).Raw(values);
}

// Walks the fields in order, with at on the next value. The widths come from the field letters, so
// fields must match the ones the row was written with. Bytes left over after the last field do not
// fail the row.
std::optional<Row> DecodeRow(std::string_view bytes, const std::vector<FieldShape>& fields) {
  if (bytes.empty()) return std::nullopt;
  const size_t bitmap_bytes = static_cast<uint8_t>(bytes[0]);
  size_t at = 1 + bitmap_bytes;
  // Requires a bitmap bit for each field before the loop starts, which keeps the bitmap lookups
  // inside the row.
  if (at > bytes.size() || bitmap_bytes * 8 < fields.size()) return std::nullopt;
  Row row;
  for (size_t i = 0; i < fields.size(); ++i) {
    if ((static_cast<uint8_t>(bytes[1 + i / 8]) >> (i % 8)) & 1) {
      row.emplace_back(std::nullopt);
      continue;
    }
    size_t width = 0;
    switch (fields[i].letter) {
      case 'N':
      case '+':
        // Without decimals the number is stored as an Int32, otherwise as a double.
        width = fields[i].decimals == 0 ? 4 : 8;
        break;
      case 'B':
        width = 2;
        break;
      case 'D':
      case 'T':
      case 'H':
      case 'M':
        width = 8;
        break;
      default:  // texts, binaries and nested forms: length and bytes
        if (at + 4 > bytes.size()) return std::nullopt;
        // The length prefix stays part of the value, so a decoded text compares equal to what
        // TextValue returns.
        width = 4 + static_cast<size_t>(ReadInt32At(bytes, at));
    }
    if (at + width > bytes.size()) return std::nullopt;
    row.emplace_back(std::string(bytes.substr(at, width)));
    at += width;
  }
  return row;
}

std::string RecordsetForm(const FormShape& shape) {
  std::string data;
  Bytes directory;
  for (const Row& row : shape.rows) {
    const std::string bytes = RowBytes(row);
    // Must run before the row is appended, while data.size() is still the row's offset. Rows of 11
    // and 20 bytes give the entries (0, 11) and (11, 20).
    directory.Int32(static_cast<int32_t>(data.size())).Int32(static_cast<int32_t>(bytes.size()));
    data += bytes;
  }
  Bytes form;
  form.Byte(1).Byte(shape.with_definitions ? 0x01 : 0x00);
  form.Block(TagBagForm(shape.tags));
  // Without definitions the block is left out altogether, not written empty; the flag bit tells
  // the reader which case it has.
  if (shape.with_definitions) form.Block(DefinitionsForm(shape));
  form.Block(data).Block(directory.Str());
  return form;
}

// Starts from 132 zero bytes and overwrites fields at fixed offsets, so whatever is not set stays
// zero. Each replace swaps in as many bytes as it removes; a different length would move the later
// fields.
std::string CommandHeader(const RequestSpec& request) {
  std::string header(132, '\0');
  const std::string id = Bytes().Int32(request.call_id);
  header.replace(0, 4, id);
  // The name has a length byte at 4 and its text from 5; cutting it at 100 bytes ends it at 104,
  // clear of the field at 108.
  const size_t length = std::min<size_t>(request.method.size(), 100);
  header[4] = static_cast<char>(length);
  header.replace(5, length, request.method.substr(0, length));
  header.replace(108, 4, Bytes().Int32(request.interface_version).Str());
  header[116] = static_cast<char>(request.reply_kind);
  header[117] = static_cast<char>(request.call_mode);
  header.replace(120, 4, Bytes().Int32(request.rows_per_reply).Str());
  header[128] = request.compressed ? 1 : 0;
  return header;
}

std::string Command(const RequestSpec& request) {
  Bytes command;
  command.Int32(kMarkerCommand).Block(CommandHeader(request));
  // The context marker and length are written even for an empty context, while a request without a
  // form gets no marker for it. The form goes in raw, with no total length: its own inner blocks
  // show where it ends.
  command.Int32(kMarkerContext).Block(request.context);
  if (request.form) {
    if (request.compressed) {
      command.Int32(kMarkerCompressed).Raw(Chunks(*request.form));
    } else {
      command.Int32(kMarkerRecordset).Raw(*request.form);
    }
  }
  return command;
}

// All commands share one signature and one end marker. An empty list gives just those 8 bytes.
std::string Package(const std::vector<RequestSpec>& requests) {
  std::string package = "QEL1";
  for (const RequestSpec& request : requests) package += Command(request);
  return package + Bytes().Int32(kMarkerEnd).Str();
}

std::string ParsedForm::RowAt(int32_t index) const {
  // Each directory entry is an offset and a length of 4 bytes each, so row 2 is described at bytes
  // 16 and 20. The index must be below RowCount().
  const int32_t offset = ReadInt32At(directory, 8 * index);
  const int32_t length = ReadInt32At(directory, 8 * index + 4);
  return data.substr(offset, length);
}

std::string Reply::MethodName() const {
  return header.substr(5, static_cast<uint8_t>(header[4]));
}

// A failed connection does not throw: fd_ stays -1, after which Send returns false and
// ReceiveExactly returns nothing.
WireClient::WireClient(int32_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Turns off Nagle's algorithm, so small writes such as "RECVOK" are not held back until earlier
  // data is acknowledged.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

WireClient::~WireClient() { Close(); }

bool WireClient::Send(std::string_view bytes) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

std::string WireClient::ReceiveExactly(size_t n, int timeout_ms) {
  std::string out;
  // The deadline is fixed once, so a peer that trickles single bytes cannot stretch the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (fd_ >= 0 && out.size() < n) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) break;
    char buffer[65536];
    // Asks for no more than is still missing; any extra bytes would belong to the next item and be
    // lost to its reader.
    const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

bool WireClient::ReadAck(int timeout_ms) { return ReceiveExactly(6, timeout_ms) == "RECVOK"; }

// Parses through take, which hides whether the bytes come straight from the socket or out of
// chunks. The timeout applies to each receive, not to the form as a whole. A failure clears ok,
// which is never set again.
bool WireClient::ReadForm(bool compressed, ParsedForm& form, int timeout_ms) {
  std::string decoded;
  size_t at = 0;
  TBlockDecompressor decompressor;
  bool ok = true;
  // Takes n bytes of the form, from chunks when compressed.
  const std::function<std::string(size_t)> take = [&](size_t n) {
    if (!compressed) {
      std::string bytes = ReceiveExactly(n, timeout_ms);
      if (bytes.size() != n) ok = false;
      return bytes;
    }
    std::string bytes;
    while (ok && bytes.size() < n) {
      // The current chunk is used up, or none has been read yet. Values may straddle chunks: the
      // loop takes what is left of one and continues in the next.
      if (at == decoded.size()) {
        const std::string length = ReceiveExactly(4, timeout_ms);
        if (length.size() != 4) {
          ok = false;
          break;
        }
        const std::string block = ReceiveExactly(ReadInt32At(length, 0), timeout_ms);
        // A block under 2 bytes counts as an empty chunk, and the loop goes on to the next one.
        decoded = block.size() < 2 ? std::string() : DecompressBlock(block, 1 << 20);
        at = 0;
        continue;
      }
      const size_t piece = std::min(n - bytes.size(), decoded.size() - at);
      bytes.append(decoded, at, piece);
      at += piece;
    }
    return bytes;
  };
  const auto block = [&] {
    const std::string length = take(4);
    // Checking ok first avoids decoding a length from fewer than four bytes.
    return ok ? take(static_cast<size_t>(ReadInt32At(length, 0))) : std::string();
  };
  const std::string head = take(2);
  if (!ok || head[0] != 1) return false;
  form.flags = static_cast<uint8_t>(head[1]);
  const std::string tags = block();
  // p starts behind the 4-byte count. For name "a" and value "xy" the lengths sit at 4 and 9, the
  // texts at 8 and 13, and the next pair starts at 15.
  for (size_t p = 4, i = 0; ok && tags.size() >= 4 && i < static_cast<size_t>(ReadInt32At(tags, 0));
       ++i) {
    const int32_t name_length = ReadInt32At(tags, p);
    const std::string name = tags.substr(p + 4, name_length);
    p += 4 + name_length;
    const int32_t value_length = ReadInt32At(tags, p);
    form.tags[name] = tags.substr(p + 4, value_length);
    p += 4 + value_length;
  }
  if (form.flags & 0x01) form.definitions = block();
  form.data = block();
  form.directory = block();
  return ok;
}

std::optional<Reply> WireClient::ReadReply(int timeout_ms) {
  std::string signature;
  // The bound ends the wait on a peer that sends nothing but keep-alives, since each round gets a
  // fresh timeout.
  for (int round = 0; round < 1000; ++round) {
    signature = ReceiveExactly(4, timeout_ms);
    if (signature != "PING") break;
    ++pings_;
  }
  if (signature != "QEL1") return std::nullopt;
  Reply reply;
  const auto int32 = [&] {
    const std::string bytes = ReceiveExactly(4, timeout_ms);
    // INT32_MIN stands for a failed read: it equals no marker and, being negative, is also
    // rejected as a length.
    return bytes.size() == 4 ? ReadInt32At(bytes, 0) : INT32_MIN;
  };
  // Each int32() consumes four bytes, so the left-to-right order of these checks is the order of
  // the stream.
  if (int32() != kMarkerCommand || int32() != 132) return std::nullopt;
  reply.header = ReceiveExactly(132, timeout_ms);
  if (reply.header.size() != 132 || int32() != kMarkerContext) return std::nullopt;
  const int32_t context_length = int32();
  if (context_length < 0) return std::nullopt;
  reply.context = ReceiveExactly(static_cast<size_t>(context_length), timeout_ms);
  reply.kind = static_cast<uint8_t>(reply.header[116]);
  // Kind 2 carries a text, kind 3 has no body, and the other kinds must bring a recordset.
  if (reply.kind == 2) {
    if (int32() != kMarkerText) return std::nullopt;
    const int32_t length = int32();
    if (length < 0) return std::nullopt;
    reply.text = ReceiveExactly(static_cast<size_t>(length), timeout_ms);
  } else if (reply.kind != 3) {
    const int32_t marker = int32();
    if (marker != kMarkerRecordset && marker != kMarkerCompressed) return std::nullopt;
    ParsedForm form;
    if (!ReadForm(marker == kMarkerCompressed, form, timeout_ms)) return std::nullopt;
    reply.form = std::move(form);
  }
  if (int32() != kMarkerEnd) return std::nullopt;
  // Acknowledged only after the end marker, so a reply that fails to parse gets no "RECVOK".
  Send("RECVOK");
  return reply;
}

std::optional<Reply> WireClient::Call(const RequestSpec& request, int timeout_ms) {
  if (!Send(Package({request})) || !ReadAck(timeout_ms)) return std::nullopt;
  return ReadReply(timeout_ms);
}

// Discards data that still arrives until the peer closes. A receive error such as a reset counts
// as a close too, and so does a client whose own socket is already closed.
bool WireClient::SeesClose(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, RemainingMs(deadline));
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return true;
  }
  return true;
}

void WireClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Keeps a second Close, or the destructor, from closing a descriptor number that may have been
  // reused.
  fd_ = -1;
}

void WireClient::HalfClose() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void WireClient::Reset() {
  if (fd_ < 0) return;
  // Lingering with a zero timeout makes close drop unsent data and send RST, so it must be set
  // before Close.
  linger option{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  Close();
}

}  // namespace qel::test
