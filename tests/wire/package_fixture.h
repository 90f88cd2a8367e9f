// Helpers of the package tests: byte vectors written as hex, hand-made command headers
// and recordset forms, and a package over a client connection whose other end is a plain
// socket of the test.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "wire/client_conn.h"
#include "wire/loopback_fixture.h"
#include "wire/package.h"
#include "wire/package_writer.h"

namespace qel::test {

// Bytes from hex digit pairs; spaces are ignored.
std::string Hex(std::string_view hex);

// The 132 header bytes of call id 7, method "Lib.Method", interface version -1, call mode
// 1, 50 rows per reply, with the reply kind and compression byte given.
std::string HeaderBytes(uint8_t reply_kind, uint8_t compression);

// Marker 1002, the header, marker 1003 and the context text.
std::string CommandBytes(uint8_t reply_kind, uint8_t compression, const std::string& context);

// Marker 1004, which ends a package.
inline const std::string kEnd = Hex("EC 03 00 00");

// Recordset forms: the empty one (18 bytes), and one with an empty tag bag, 64 bytes of
// 'A' as data and 8 directory bytes 11 12 ... 18.
std::string EmptyForm();
std::string SampleForm();

// Sends a recordset form as the writer's next command.
void WriteForm(TqelPackageWriter& writer, const std::string& form);

// A package over a client connection to a listener of the test; Peer() is the accepted
// raw end. The connection is the caller's alone (closed when the pair goes).
class PackagePair {
 public:
  PackagePair();

  TClientConn& Conn() { return *conn_; }
  TqelPackage& Package() { return *package_; }
  RawClient& Peer() { return *peer_; }

 private:
  RawListener listener_;
  std::unique_ptr<TClientConn> conn_;
  std::unique_ptr<TqelPackage> package_;
  std::unique_ptr<RawClient> peer_;
};

}  // namespace qel::test
