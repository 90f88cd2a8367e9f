/*
 * Pins how a request's URL and header text are taken apart. The two text decoders differ in how
 * they read a plus sign, but both raise EConvertError on a malformed escape. SplitRequestURL turns
 * a URL into a dotted method path and two parallel lists of option names and values, leaving the
 * values encoded for a later step. The header tests hold the map built by ParseHeaderText and the
 * direct lookup of FindHeaderValue to the same answers, and AcceptsDeflate is checked on that map.
 */
#include "http/request_url.h"

#include <gtest/gtest.h>

#include "recordset/date_time.h"

namespace qel {
namespace {

TEST(DecodeURLText, HexEscapesBecomeTheirBytesAndPlusStays) {
  EXPECT_EQ(DecodeURLText("%41"), "A");
  EXPECT_EQ(DecodeURLText("a%2fb%2Fc+d"), "a/b/c+d");
  // Decoding works on bytes: the two escapes give the two bytes of one UTF-8 letter, with no
  // conversion of character set.
  EXPECT_EQ(DecodeURLText("Jo%C3%A3o"), "Jo\xC3\xA3o");
  EXPECT_EQ(DecodeURLText(""), "");
}

TEST(DecodeURLText, BadEscapesRaise) {
  // An escape needs two hex digits right after its percent sign. In "%%41" the second percent sign
  // is read as a digit of the first escape, so it raises instead of giving "%A".
  for (const char* text : {"abc%4", "%", "%4", "x%G1", "%4-", "%%41"}) {
    try {
      DecodeURLText(text);
      // Reached only when nothing was thrown; the failure is non-fatal, so the remaining texts
      // still run.
      ADD_FAILURE() << text;
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), "Invalid hex digit in URL") << text;
    }
  }
}

TEST(DecodeQueryText, PlusIsASpaceAndAnEscapedPlusAPlus) {
  EXPECT_EQ(DecodeQueryText("a+b%2Bc%20d"), "a b+c d");
  EXPECT_EQ(DecodeQueryText("CITY+eq+%27Porto%27"), "CITY eq 'Porto'");
  EXPECT_THROW(DecodeQueryText("a+%4"), EConvertError);
}

TEST(SplitRequestURL, BadEscapesInThePathOrANameRaise) {
  // The bad escape sits inside the path, in an option's name and at the very end of the URL.
  for (const char* url : {"/api/lib/obj%4/m", "/api/lib/obj?%2=1", "/api/lib/x%"}) {
    std::string method;
    std::vector<std::string> names, values;
    EXPECT_THROW(SplitRequestURL(url, method, names, values), EConvertError) << url;
  }
}

TEST(SplitRequestURL, GivesMethodPathAndOptions) {
  struct Case {
    const char* url;
    const char* method;
    std::vector<std::string> names;
    std::vector<std::string> values;
  };
  // The last "?" starts the options, so "/api/a?first=1?b/c=2" keeps "a?first=1" as its path. An
  // option splits at its first "=", giving "z" the value "1=2", and a bare "flag" gets an empty
  // value. The "_" option is dropped. In the path "%2e" becomes a dot, while "%2F" and "%00" stay
  // escaped.
  const Case cases[] = {
      {"/api/lib/obj/method?_=123&a=1", "lib.obj.method", {"a"}, {"1"}},
      {"/api/lib/obj/", "lib.obj/", {}, {}},
      {"/api/lib/obj/method", "lib.obj.method", {}, {}},
      {"/api/a/b?x=%20y&flag&z=1=2", "a.b", {"x", "flag", "z"}, {"%20y", "", "1=2"}},
      {"/api/a?first=1?b/c=2", "a?first=1", {"b/c"}, {"2"}},
      {"/api", "", {}, {}},
      {"/api/a?", "a", {}, {}},
      // Names and the path are read decoded, as client libraries encode them; values stay.
      {"/api/lib/customers%282%29?%24top=1&%24filter=a+eq+%27b%27", "lib.customers(2)",
       {"$top", "$filter"}, {"1", "a+eq+%27b%27"}},
      {"/api/lib/obj%2Fx/m%2e%00?a+b=1", "lib.obj%2Fx.m.%00", {"a b"}, {"1"}},
      // A key's own "/" separates nothing; one after the key does.
      {"/api/lib/set('a/b')/next", "lib.set('a/b').next", {}, {}},
      {"/api/lib/set(x=')/(')/next", "lib.set(x=')/(').next", {}, {}},
  };
  for (const Case& c : cases) {
    std::string method;
    // Filled beforehand to show that a call replaces the lists' old content and doesn't append to
    // it.
    std::vector<std::string> names{"stale"}, values{"stale"};
    SplitRequestURL(c.url, method, names, values);
    EXPECT_EQ(method, c.method) << c.url;
    EXPECT_EQ(names, c.names) << c.url;
    EXPECT_EQ(values, c.values) << c.url;
  }
}

TEST(AcceptsDeflate, ListedEncodingsDecide) {
  struct Case {
    const char* header;
    bool accepted;
  };
  // The coding must match as a whole name, so "x-deflated" doesn't count, and a zero weight,
  // written "0" or "0.0", refuses it.
  for (const Case& c : std::initializer_list<Case>{{"gzip", false},
                                                   {"gzip, deflate, br", true},
                                                   {"deflate", true},
                                                   {"deflate;q=0.5", true},
                                                   {"gzip;q=1, deflate;q=0", false},
                                                   {"deflate; q=0.0", false},
                                                   {"x-deflated", false},
                                                   {"", false}}) {
    THttpHeaderMap headers{{"Accept-Encoding", c.header}};
    EXPECT_EQ(AcceptsDeflate(headers), c.accepted) << c.header;
  }
  EXPECT_FALSE(AcceptsDeflate({}));
}

TEST(ParseHeaderText, NamesWithoutCaseLastValueWins) {
  const THttpHeaderMap headers = ParseHeaderText(
      "Host: a\r\nAccept-Encoding:  gzip\r\nbroken line\r\nRemoteIP: 127.0.0.1\r\nhost: b\r\n");
  // Five lines leave three entries: the one without a colon is skipped, and both spellings of Host
  // share one.
  EXPECT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers.at("HOST"), "b");
  EXPECT_EQ(headers.at("accept-encoding"), "gzip");
  EXPECT_EQ(headers.at("remoteip"), "127.0.0.1");
}

// Read in place, a header's value is the one the map gives it.
TEST(FindHeaderValue, AnswersWhatTheMapHolds) {
  const std::string text =
      "Host: a\r\nAccept-Encoding:  gzip\r\nAccept: */*\r\nbroken line\r\n: nameless\r\n"
      "X-Empty:\r\nRemoteIP: 127.0.0.1\r\nhost: b\r\nOrigin:http://x:1\r\n";
  const THttpHeaderMap headers = ParseHeaderText(text);
  // "Accept-Enc" and "Hos" are mere beginnings of real names and must find nothing, while "Accept"
  // must not stop at the earlier Accept-Encoding line.
  for (const char* name : {"Host", "HOST", "accept-encoding", "Accept", "X-Empty", "RemoteIP",
                           "Origin", "Accept-Enc", "Hos", "broken line", "Missing"}) {
    const auto found = headers.find(std::string_view(name));
    // A missing header and one with an empty value both read as empty text, so the map's missing
    // entry is compared as "".
    EXPECT_EQ(FindHeaderValue(text, name), found == headers.end() ? "" : found->second) << name;
  }
  EXPECT_EQ(FindHeaderValue(text, "host"), "b");
  EXPECT_EQ(FindHeaderValue(text, "Origin"), "http://x:1");
  EXPECT_EQ(FindHeaderValue("", "Host"), "");
  // The last line counts even without its line end.
  EXPECT_EQ(FindHeaderValue("Host: unterminated", "host"), "unterminated");
  // The appended line comes after the gzip one and wins, as a repeated header does in the map.
  EXPECT_TRUE(AcceptsDeflateValue(FindHeaderValue(text + "Accept-Encoding: deflate\r\n",
                                                  "Accept-Encoding")));
  EXPECT_FALSE(AcceptsDeflateValue(FindHeaderValue(text, "Accept-Encoding")));
}

}  // namespace
}  // namespace qel
