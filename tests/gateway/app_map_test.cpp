// The application map of an access-list entry: the link syntax of targets, the links an
// entry gathers (children and flagged siblings, each once), what the group may not use
// left out, and texts escaped wherever they are echoed.
#include <gtest/gtest.h>

#include "foundation/byte_stream.h"
#include "foundation/exception.h"
#include "gateway/app_map.h"
#include "security/access_list.h"

namespace qel {
namespace {

// Mode 0 answers the target and its parameters as JSON members without the outer braces. Mode 1
// answers only the variables the link needs, or an empty string when there are none.
TEST(LinkSyntax, TargetsParametersAndVariables) {
  struct Case {
    const char* link;
    int mode;
    const char* expected;
  };
  // A comma starts a new parameter object, named by its first member, and a semicolon adds a
  // member to the current one: "A=1;_c=2" is one object with "a" and "c", in lower case and
  // without the leading underscore. A bare word stands for a variable, and brackets make it
  // optional. Braces or quotes keep separators as part of the value, and a parameter called "link"
  // is left out.
  const Case cases[] = {
      {"app", 0, "\"target\":\"app\",\"params\":[]"},
      {"app&a=1,b=2", 0,
       "\"target\":\"app\",\"params\":[{\"@type\":\"a\",\"a\":1},{\"@type\":\"b\",\"b\":2}]"},
      {"app&A=1;_c=2", 0, "\"target\":\"app\",\"params\":[{\"@type\":\"a\",\"a\":1,\"c\":2}]"},
      {"app&x=code", 0, "\"target\":\"app\",\"params\":[{\"@type\":\"x\",\"x\":\"{$code}\"}]"},
      {"app&x=[code]", 0, "\"target\":\"app\",\"params\":[{\"@type\":\"x\",\"x\":\"{$optional.code}\"}]"},
      {"app&x=[code]", 1, "\"vars\":[\"optional.code\"]"},
      {"app&a=1", 1, ""},
      {"app&q={a,b;c}", 0, "\"target\":\"app\",\"params\":[{\"@type\":\"q\",\"q\":\"a,b;c\"}]"},
      {"app&q='a,b'", 0, "\"target\":\"app\",\"params\":[{\"@type\":\"q\",\"q\":\"a,b\"}]"},
      {"app&link=other,a=1", 0, "\"target\":\"app\",\"params\":[{\"@type\":\"a\",\"a\":1}]"},
      // What is no JSON value is written as a string, never raw.
      {"app&a=1}],b=x\"}", 0,
       "\"target\":\"app\",\"params\":[{\"@type\":\"a\",\"a\":\"1}]\"},{\"@type\":\"b\",\"b\":\"x\\\"}\"}]"},
      {"a\"pp</script>", 0, "\"target\":\"a\\\"pp<\\/script>\",\"params\":[]"},
  };
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(ParseLinkSyntax(c.link, c.mode), c.expected) << c.link;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.link << ": " << e.what();
    }
  }
  try {
    // The "1" ends at the semicolon without having been given a name.
    ParseLinkSyntax("app&1;a=2", 0);
    ADD_FAILURE() << "a value before a name";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Syntax error");
  }
}

class AppMapTest : public ::testing::Test {
 protected:
  // `parent` is the key of the entry above, which is how the flat list forms a tree. `flags`
  // decides whether an entry is also shown among its siblings' links.
  static TAccessRec Entry(const std::string& key, const std::string& caption, uint8_t kind,
                          const std::string& target, const std::string& parent, uint8_t flags = 0) {
    TAccessRec rec;
    rec.Key = key;
    rec.Caption = caption;
    rec.Kind = kind;
    rec.Text1 = target;
    rec.Text4 = parent;
    rec.Flag2 = flags;
    rec.Marked = 1;
    return rec;
  }
  void Load(const std::vector<TAccessRec>& entries) {
    // The entries go through their written form and are read back, so these tests also depend on
    // the writer and the reader agreeing.
    TMemoryStream stream;
    WriteAccessList(stream, 9, 1, "menus", entries);
    list_ = TAccessListCache::Create(stream.ToString(), 1, "menus");
  }
  ComPtr<TAccessListCache> list_;
};

TEST_F(AppMapTest, AnEntryWithItsGrantedLinks) {
  // "top" holds "home", "s1" and "s2", and "home" holds "c1" and "c2". Of the links of "home",
  // "c2" falls to the check and "s2" to its flag of 0, which leaves the child "c1" and the sibling
  // "s1". The parent is listed last, after the entries that name it.
  Load({Entry("home", "Menu\\Home", 3, "home&a=1", "top"),
        Entry("c1", "Menu\\Home\\Customers", 2, "customers&id=key", "home"),
        Entry("c2", "Menu\\Home\\Secret", 2, "secret", "home"),
        Entry("s1", "Menu\\Sibling", 2, "sibling", "top", 1),
        Entry("s2", "Menu\\Hidden sibling", 2, "hidden", "top", 0),
        Entry("top", "Menu", 2, "", "")});
  const TAccessCheck check = [](const std::string& key) { return key != "c2"; };
  const std::string json = AppMapJSON(list_.Get(), check, false, {}, "home");
  // Captions keep only the part after the last backslash, so "Menu\Home" becomes "Home". A link
  // carries its target unparsed in "data", and "vars" appears only when that target needs
  // variables: "customers&id=key" needs "key", "sibling" needs none.
  EXPECT_EQ(json,
            "{\"target\":\"home\",\"params\":[{\"@type\":\"a\",\"a\":1}],\"caption\":\"Home\",\"tag\":3,"
            "\"id\":\"home\",\"acess\":\"Grant\",\"links\":["
            "{\"id\":\"c1\",\"tag\":2,\"caption\":\"Customers\",\"flags\":0,\"data\":\"customers&id=key\","
            "\"vars\":[\"key\"]},"
            "{\"id\":\"s1\",\"tag\":2,\"caption\":\"Sibling\",\"flags\":1,\"data\":\"sibling\"}]}");
  // When the group may use none of the links, the array is empty.
  const std::string denied = AppMapJSON(list_.Get(), [](const std::string&) { return false; }, true, {}, "home");
  EXPECT_NE(denied.find(",\"links\":[]}"), std::string::npos) << denied;
  try {
    AppMapJSON(list_.Get(), check, true, {}, "nope");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Key nope not found");
  }
  // With no list, the given link is parsed by itself. The caption is empty, the tag is 0, and the
  // members that come from an entry, such as "id" and "links", are missing.
  EXPECT_EQ(AppMapJSON(nullptr, {}, true, "app&a=1", {}),
            "{\"target\":\"app\",\"params\":[{\"@type\":\"a\",\"a\":1}],\"caption\":\"\",\"tag\":0}");
}

}  // namespace
}  // namespace qel
