// A client of the binary port written from the package layout alone: the tests build
// every request byte by byte (signature, markers, the 132-byte command header, the
// recordset form with its tags, compact definitions, rows and directory) and take the
// replies apart the same way, so the server is checked against the format and not
// against its own writer and reader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::test {

// Little-endian bytes, appended.
class Bytes {
 public:
  Bytes& Byte(uint8_t value);
  Bytes& Int16(uint16_t value);
  Bytes& Int32(int32_t value);
  Bytes& Double(double value);
  Bytes& Raw(std::string_view bytes);
  // Int32 length, then the bytes.
  Bytes& Block(std::string_view bytes);
  // 1-byte length ("short" strings of the definitions), then the bytes.
  Bytes& Short(std::string_view text);
  // 2-byte length ("long" strings of the definitions), then the bytes.
  Bytes& Long(std::string_view text);
  const std::string& Str() const { return bytes_; }
  operator std::string() const { return bytes_; }

 private:
  std::string bytes_;
};

int32_t ReadInt32At(std::string_view bytes, size_t offset);
double ReadDoubleAt(std::string_view bytes, size_t offset);

// One field of a recordset as the tests describe it.
struct FieldShape {
  std::string name;
  char letter = 'A';
  uint16_t size = 0;
  uint8_t decimals = 0;
};

// Field values in their row encoding.
std::string IntValue(int32_t value);
std::string DoubleValue(double value);
// 4-byte length and the bytes (texts, binaries and nested forms).
std::string TextValue(std::string_view text);
std::string BoolValue(bool value);
// Day number (0001-01-01 is day 1), then 32 zero bits.
std::string DateValue(int32_t day);
// 32 zero bits, then milliseconds since midnight.
std::string TimeValue(int32_t milliseconds);
// Day number x 86400000 + milliseconds of the day, as a double.
std::string DateTimeValue(int32_t day, int32_t milliseconds);

using Row = std::vector<std::optional<std::string>>;  // nullopt: null field

struct FormShape {
  std::vector<std::pair<std::string, std::string>> tags;
  bool with_definitions = true;
  std::string library;
  std::string full_name;
  uint8_t kind = 1;  // parameters
  std::vector<FieldShape> fields;
  std::vector<Row> rows;
};

// The definitions block of a form (compact mode, format version 37), also what the tag
// "QELRESULT/REQUESTED/1.0" carries.
std::string DefinitionsForm(const FormShape& shape);
std::string TagBagForm(const std::vector<std::pair<std::string, std::string>>& tags);
// The recordset stream form (version 1; flag 0x01 with compact definitions).
std::string RecordsetForm(const FormShape& shape);
// The bytes of one row: bitmap byte count, bitmap (set = null), the values.
std::string RowBytes(const Row& row);
// A row's bytes taken apart by the fields' types; nothing when the bytes do not fit.
std::optional<Row> DecodeRow(std::string_view bytes, const std::vector<FieldShape>& fields);

struct RequestSpec {
  int32_t call_id = 1;
  std::string method;
  int32_t interface_version = -1;
  uint8_t reply_kind = 0;
  uint8_t call_mode = 0;
  int32_t rows_per_reply = 0;
  bool compressed = false;
  std::string context;
  std::optional<std::string> form;  // the parameter recordset form; none: no item
};

std::string CommandHeader(const RequestSpec& request);
// Marker 1002, 132, the header, 1003, the context, then the parameters (1001 plain, or
// 1006 and chunks: the version byte and the flags byte each a chunk of their own, as
// the system's writer sends them, then pieces of at most 10240 bytes).
std::string Command(const RequestSpec& request);
// "QEL1", the commands, marker 1004.
std::string Package(const std::vector<RequestSpec>& requests);

struct ParsedForm {
  uint8_t flags = 0;
  std::map<std::string, std::string> tags;
  std::string definitions;
  std::string data;
  std::string directory;
  int32_t RowCount() const { return static_cast<int32_t>(directory.size() / 8); }
  // The bytes of row i as the directory places them.
  std::string RowAt(int32_t index) const;
};

struct Reply {
  std::string header;  // the 132 bytes
  std::string context;
  uint8_t kind = 0;
  std::string text;                // kind 2
  std::optional<ParsedForm> form;  // kinds other than 2 and 3
  int32_t CallId() const { return ReadInt32At(header, 0); }
  std::string MethodName() const;
};

class WireClient {
 public:
  explicit WireClient(int32_t port);
  ~WireClient();
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  bool Send(std::string_view bytes);
  // Exactly n bytes, or fewer when the time runs out or the peer closes.
  std::string ReceiveExactly(size_t n, int timeout_ms = 10000);
  // True when "RECVOK" arrives.
  bool ReadAck(int timeout_ms = 10000);
  // One reply package (keep-alive "PING"s before it are skipped), acknowledged with
  // "RECVOK". Nothing when the bytes do not follow the format or do not come in time.
  std::optional<Reply> ReadReply(int timeout_ms = 10000);
  // Sends the package, expects the acknowledgement and one reply.
  std::optional<Reply> Call(const RequestSpec& request, int timeout_ms = 10000);
  // True when the server closes the connection within the time.
  bool SeesClose(int timeout_ms = 10000);
  void Close();
  // Closes with a reset (RST) instead of an orderly close.
  void Reset();
  // No more bytes from this side; replies can still be read.
  void HalfClose();
  // Keep-alives skipped by ReadReply so far.
  int32_t PingsSeen() const { return pings_; }

 private:
  bool ReadForm(bool compressed, ParsedForm& form, int timeout_ms);

  int fd_ = -1;
  int32_t pings_ = 0;
};

}  // namespace qel::test
