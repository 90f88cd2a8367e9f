// Helpers for the OData writer tests: documents read back whole, checked by real parsers
// (python3's json module, xmllint), and a time zone set for the test's length.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/byte_stream.h"
#include "foundation/scratch_folder.h"

namespace qel::testing {

inline std::string ReadWhole(TStream& stream) {
  stream.SetPosition(0);
  std::string bytes(static_cast<size_t>(stream.Size()), '\0');
  stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

inline std::string InflateRaw(const std::string& data) {
  z_stream z{};
  inflateInit2(&z, -MAX_WBITS);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char block[65536];
  int result = Z_OK;
  while (result == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(block);
    z.avail_out = sizeof block;
    result = inflate(&z, Z_NO_FLUSH);
    out.append(block, sizeof block - z.avail_out);
  }
  inflateEnd(&z);
  return result == Z_STREAM_END ? out : "<bad deflate data>";
}

// Runs a shell command on a document written to a scratch file; answers its exit code
// and leaves what it printed in `output`.
inline int RunOnDocument(const std::string& command, const std::string& document,
                         std::string* output = nullptr) {
  test::ScratchFolder folder;
  const std::string path = folder.WriteFile("document", document);
  const std::string out_path = folder / "output";
  const int status = std::system((command + " '" + path + "' > '" + out_path + "' 2>&1").c_str());
  if (output) *output = test::ReadFileBytes(out_path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 0 when python3's strict JSON parser takes the UTF-8 document; prints it back with
// ASCII escapes, so that tests can compare parsed values.
// Debian's interpreter when present: it starts at once, unlike wrappers found earlier on
// the PATH.
inline int ParseJSON(const std::string& document, std::string* canonical = nullptr) {
  static const std::string python =
      ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  return RunOnDocument(
      python + " -c \"import json,sys; d=json.loads(open(sys.argv[1],'rb').read().decode('utf-8')); "
      "print(json.dumps(d, sort_keys=True))\"",
      document, canonical);
}

inline int CheckXML(const std::string& document, std::string* messages = nullptr) {
  return RunOnDocument("xmllint --noout", document, messages);
}

// Sets TZ for the test and puts the old one back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (had_) ::setenv("TZ", old_.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace qel::testing
