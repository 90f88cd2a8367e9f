/*
 * Checks a map from strings to values kept in a trie: how keys are matched with and without regard
 * to case, that many keys can be added and removed, and that removal gives nodes back. Adding an
 * existing key replaces its value.
 */
#include "foundation/string_hash_trie.h"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

TEST(StringHashTrie, IgnoresCaseByDefault) {
  TStringHashTrie<int> trie;
  EXPECT_FALSE(trie.CaseSensitive());
  trie.Add("abc", 1);
  trie.Add("ABC", 2);
  EXPECT_EQ(trie.Count(), 1u);
  EXPECT_EQ(*trie.FindValue("aBc"), 2);
  // Accented letters fold too (Windows-1252 "ação" and "AÇÃO").
  trie.Add("a\xE7\xE3o", 3);
  EXPECT_EQ(*trie.FindValue("A\xC7\xC3O"), 3);
  // Folding joins capitals and small letters only; a letter without its accent makes another key.
  EXPECT_EQ(trie.FindValue("acao"), nullptr);
  trie.Delete("ABC");
  EXPECT_EQ(trie.FindValue("abc"), nullptr);
  EXPECT_EQ(trie.Count(), 1u);
}

TEST(StringHashTrie, CaseSensitiveKeepsCasesApart) {
  TStringHashTrie<int> trie(true);
  trie.Add("abc", 1);
  trie.Add("ABC", 2);
  EXPECT_EQ(trie.Count(), 2u);
  EXPECT_EQ(*trie.FindValue("abc"), 1);
  EXPECT_EQ(*trie.FindValue("ABC"), 2);
  EXPECT_EQ(trie.FindValue("Abc"), nullptr);
}

TEST(StringHashTrie, HoldsManyKeys) {
  TStringHashTrie<int> trie;
  constexpr int kKeys = 20000;
  for (int i = 0; i < kKeys; ++i) trie.Add("key" + std::to_string(i), i);
  EXPECT_EQ(trie.Count(), size_t(kKeys));
  EXPECT_GT(trie.NodeCount(), 1u);
  // Deletes the even keys in another case than they were added in, so deletion must fold as lookup
  // does. The odd keys must survive with their own values.
  for (int i = 0; i < kKeys; i += 2) trie.Delete("KEY" + std::to_string(i));
  EXPECT_EQ(trie.Count(), size_t(kKeys / 2));
  for (int i = 0; i < kKeys; ++i) {
    const int* value = trie.FindValue("Key" + std::to_string(i));
    if (i % 2 == 0) {
      EXPECT_EQ(value, nullptr) << i;
    } else {
      ASSERT_NE(value, nullptr) << i;
      EXPECT_EQ(*value, i);
    }
  }
  size_t visited = 0;
  trie.Traverse([&](const std::string&, int&, bool&) { ++visited; });
  EXPECT_EQ(visited, size_t(kKeys / 2));
  for (int i = 1; i < kKeys; i += 2) trie.Delete("key" + std::to_string(i));
  // With the last key gone the trie is back to a single node, so emptied branches are not kept.
  EXPECT_EQ(trie.NodeCount(), 1u);
}

TEST(StringHashTrie, EmptyKeyIsAKey) {
  TStringHashTrie<std::string> trie;
  trie.Add("", "empty");
  std::string value;
  ASSERT_TRUE(trie.Find("", value));
  EXPECT_EQ(value, "empty");
}

}  // namespace
}  // namespace qel
