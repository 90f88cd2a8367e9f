/*
 * Checks how a cached reply's file name is built: a checksum over the path and its options,
 * followed by an extension that depends on the kind of reply. The expected names are computed here
 * with the same checksum function, so the tests pin the text that is hashed and not the checksum
 * itself.
 */
#include "http/content_cache.h"

#include <gtest/gtest.h>

#include "foundation/crc32.h"
#include "platform/program.h"

namespace qel {
namespace {

// The checksum is written as a signed number, so one from 0x80000000 up gives a name with a minus
// sign.
std::string Expected(const std::string& key, const std::string& extension) {
  return platform::ProgramFolder() + "content_cache/" +
         std::to_string(static_cast<int32_t>(UpdateCRC32String(key, 0))) + extension;
}

TEST(ContentCacheFileName, HashesPathAndOptionsButTheSession) {
  const std::vector<std::string> names{"$width", "$session", "b"};
  const std::vector<std::string> values{"100", "secret", "x y"};
  EXPECT_EQ(ContentCacheFileName("/api/lib/pic", names, values, 'I', "", "", "/api/lib/pic?$width=100"),
            Expected("/api/lib/pic?&$width=100&b=x y", ".jpeg"));
  // Another session reads the same file.
  const std::vector<std::string> other{"100", "another", "x y"};
  EXPECT_EQ(ContentCacheFileName("/api/lib/pic", names, other, 'I', "", "", ""),
            ContentCacheFileName("/api/lib/pic", names, values, 'I', "", "", ""));
}

TEST(ContentCacheFileName, ExtensionByKindAndReply) {
  struct Case {
    char kind;
    const char* content_type;
    const char* body;
    const char* url;
    const char* extension;
  };
  // A static file takes its extension from the file path in the body, the others from the URL
  // before its "?". A dot in a folder name does not count, and an extension holding escapes is
  // dropped.
  for (const Case& c : {Case{'S', "!STATICFILE", "/srv/app/main.js", "/x/y.css?a=1", ".js"},
                        Case{'S', "text/css", "", "/x/y.css?a=1.png", ".css"},
                        Case{'S', "text/css", "", "/x.d/y", ""},
                        Case{'S', "text/css", "", "/x/y.c%2F..%2Fz", ""},
                        Case{'S', "!STATICFILE", "/srv/app/noext", "/a.js", ""}}) {
    const std::string name = ContentCacheFileName("/p", {}, {}, c.kind, c.content_type, c.body, c.url);
    EXPECT_EQ(name, Expected("/p?", c.extension)) << c.url;
  }
}

}  // namespace
}  // namespace qel
