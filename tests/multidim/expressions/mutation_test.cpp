// Random mutations of valid texts, fed to every parser of both dialects: each must either
// build a tree that writes back as a text parsing into the same tree, or refuse the text
// with the system's Exception; never crash, hang or throw anything else. The sequence is
// fixed by a seed, and the default run feeds a fixed count of texts, so that a fast and a
// slow machine test the same texts; its time limit is only a safety net for a machine too
// slow to get there. QEL_MDQ_MUTATION_SECONDS runs by time instead, for longer runs by
// hand (see the folder's README).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "parse_run.h"

namespace qel::expr_test {
namespace {

const std::vector<std::string> kMutationSeeds = {
    "a + b * c",
    "not a and exists b",
    "f(a, b){o} + sum(x){f:y > 1}",
    "x in (1, 2) or y in ['a', 'b']",
    "collection(a as x, b + c)",
    "dim.attr = #1 and a:b <> 2.5",
    "a = 1 and (b > 2 or c in (1, 2))",
    "x between prompt('p') and y = 2",
    "exists f(x) or a is not null",
    "select distinct a, b as x where a = 1",
    "select k, collection(distinct a as y, collection(b)) as c{o} where d between 1 and 5",
    "delete x where y = 1",
    "serialize a, b where c = 1",
    "Price gt 10 and Name eq 'x'",
    "Id in [1,2,3] or Customer/Name eq 'a'",
    "a add -1 mul (b sub 2){o}",
    "select a as x, list(b, c) as l where x between 1 and 5",
    // Texts whose writing back once lost or moved a part: empty brackets, options after a
    // bracketed condition, signs apart from their number.
    "a = 1 or (b = 2)",
    "select x where (a = 1){o} and b = 2",
    "f((a), (b = 1)){o}",
    "((a = 1){o} and b = 2)",
    "select (-3), - 2.5 as y, a mod -1 where x between - 3 and 4",
    "c = 'P'{f:y > 1} and -x < 2",
    "a= -+1 and b < - 2.5",
    "select (-3), -id as n where -a gt - 2",
    // The remainder as an operator and as a call, in both dialects.
    "select mod(a, 2) as m, a mod 2, b * mod(c, d) mod mod(e, 2) where mod(a, 2) = 1",
    "mod(id, 2) eq 1 and id add mod(id, 3) mod 2 gt 0",
};

const std::vector<std::string> kMutationPieces = {
    "(", ")", "[", "]", ",", "'", "\"", "{", "}", "{o}", " ", "-", "+", "*", "/", "\\", "|", "=", "<", ">",
    ":", ";", "#", "$", ".", "0x", "1", "2.5", " and ", " or ", " not ", " exists ", " in ", " is ",
    " between ", " mod ", " eq ", " add ", " as ", " select ", " where ", " serialize ", " delete ",
    " distinct ", "collection(", "list(", "prompt(", "mod(", "null", "true", "//", "\r\n", "\xE7", "\x01",
    "()", "(())", "{f:", "-3", "(-", " - 1", "+1", "){o}",
};

std::string Mutate(std::mt19937& random, std::string text) {
  const int changes = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < changes; ++i) {
    const size_t at = text.empty() ? 0 : random() % (text.size() + 1);
    switch (random() % 5) {
      case 0:  // drop a few characters
        if (!text.empty() && at < text.size()) text.erase(at, 1 + random() % 3);
        break;
      case 1:  // insert a piece of the languages
        text.insert(at, kMutationPieces[random() % kMutationPieces.size()]);
        break;
      case 2:  // repeat a stretch
        if (!text.empty() && at < text.size()) {
          const std::string stretch = text.substr(at, 1 + random() % 12);
          text.insert(at, stretch);
        }
        break;
      case 3:  // one byte of any value
        text.insert(at, 1, static_cast<char>(random() % 256));
        break;
      default:  // splice with another seed
        text = text.substr(0, at) + kMutationSeeds[random() % kMutationSeeds.size()].substr(random() % 8);
        break;
    }
  }
  return text;
}

struct TMutationBounds {
  int64_t texts;
  double seconds;
};

TMutationBounds MutationBounds() {
  const char* value = std::getenv("QEL_MDQ_MUTATION_SECONDS");
  if (value != nullptr) return {50'000'000, std::atof(value)};
  return {5'000, 120.0};
}

uint32_t MutationSeed() {
  const char* value = std::getenv("QEL_MDQ_MUTATION_SEED");
  return value != nullptr ? static_cast<uint32_t>(std::strtoul(value, nullptr, 10)) : 20261215u;
}

TEST(MdqMutation, EveryParserBuildsAWritableTreeOrRefuses) {
  std::mt19937 random(MutationSeed());
  const TMutationBounds bounds = MutationBounds();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(bounds.seconds);
  const TParserKind kinds[] = {TParserKind::kExpr, TParserKind::kCond, TParserKind::kStatement,
                               TParserKind::kODataFilter, TParserKind::kODataSelect};
  int64_t texts = 0;
  int64_t parsed = 0;
  int failures = 0;
  for (int64_t i = 0; i < bounds.texts && std::chrono::steady_clock::now() < deadline && failures < 20; ++i) {
    const std::string text = Mutate(random, kMutationSeeds[random() % kMutationSeeds.size()]);
    ++texts;
    for (const TParserKind kind : kinds) {
      TParseOutcome outcome;
      try {
        outcome = RunParser(kind, AnsiToUtf8(text));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "text #" << i << ", parser " << static_cast<int>(kind) << " threw " << e.what()
                      << " for: " << text;
        ++failures;
        continue;
      }
      if (!outcome.error.empty()) continue;
      ++parsed;
      if (outcome.reparsed != outcome.normalized || outcome.rewritten != outcome.written) {
        ADD_FAILURE() << "text #" << i << ", parser " << static_cast<int>(kind) << ": " << text
                      << "\n  written: " << outcome.written << "\n  tree:    " << outcome.normalized
                      << "\n  again:   " << outcome.reparsed << "\n  rewritten: " << outcome.rewritten;
        ++failures;
      }
    }
  }
  std::printf("mutation: %lld texts, %lld trees%s\n", static_cast<long long>(texts), static_cast<long long>(parsed),
              texts < bounds.texts && failures < 20 ? " (ended by the time limit)" : "");
}

}  // namespace
}  // namespace qel::expr_test
