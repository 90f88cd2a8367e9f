// Groups of three digits are written one by one and joined with their scale words; the
// last group is joined with "e" when it is below one hundred or a round hundred
// ("mil e cem", "mil duzentos e trinta").
#include "recordset/number_words.h"

#include <array>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/exception.h"

namespace qel {
namespace {

// Indexed by the value itself, 0 to 19, because the names below twenty are irregular. Entry 0 only
// keeps the indexes aligned: zero parts are skipped, and a whole zero is answered before any group
// is built.
constexpr std::array<const char*, 20> kUnits = {
    "zero",  "um",    "dois",     "três",      "quatro",    "cinco",    "seis",
    "sete",  "oito",  "nove",     "dez",       "onze",      "doze",     "treze",
    "quatorze", "quinze", "dezesseis", "dezessete", "dezoito", "dezenove"};
// Indexed by the tens digit. Entries 0 and 1 stay empty because remainders below 20 take their
// word from kUnits.
constexpr std::array<const char*, 10> kTens = {"",        "",         "vinte",   "trinta",
                                               "quarenta", "cinquenta", "sessenta", "setenta",
                                               "oitenta", "noventa"};
constexpr std::array<const char*, 10> kHundreds = {
    "",           "cento",      "duzentos",  "trezentos",  "quatrocentos",
    "quinhentos", "seiscentos", "setecentos", "oitocentos", "novecentos"};

struct Scale {
  const char* one;
  const char* many;
};
// Index 1 = thousands, 2 = millions, ...
constexpr std::array<Scale, 5> kScales = {{{"", ""},
                                           {"mil", "mil"},
                                           {"milhão", "milhões"},
                                           {"bilhão", "bilhões"},
                                           {"trilhão", "trilhões"}}};

// 1 to 999.
std::string Group(int n) {
  // Exactly one hundred has a word of its own; 101 to 199 use kHundreds[1], so 101 gives "cento e
  // um".
  if (n == 100) return "cem";
  std::vector<std::string> parts;
  if (n >= 100) parts.emplace_back(kHundreds[static_cast<size_t>(n / 100)]);
  const int rest = n % 100;
  if (rest >= 20) {
    parts.emplace_back(kTens[static_cast<size_t>(rest / 10)]);
    if (rest % 10 != 0) parts.emplace_back(kUnits[static_cast<size_t>(rest % 10)]);
  } else if (rest > 0) {
    parts.emplace_back(kUnits[static_cast<size_t>(rest)]);
  }
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += " e ";
    out += part;
  }
  return out;
}

}  // namespace

std::string NumberToWords(int64_t value) {
  // Keeps the number within five groups of three digits, the length of kScales; a sixth group
  // would index past its end. The test comes before the negation below, which would overflow for
  // the lowest int64_t.
  constexpr int64_t kLimit = 1'000'000'000'000'000;
  if (value <= -kLimit || value >= kLimit) {
    throw Exception(Ansi("extenso: número fora do limite: ") + std::to_string(value));
  }
  if (value == 0) return "zero";
  const bool negative = value < 0;
  int64_t n = negative ? -value : value;

  std::vector<int> groups;  // least significant first
  while (n > 0) {
    groups.push_back(static_cast<int>(n % 1000));
    n /= 1000;
  }
  std::vector<std::pair<std::string, int>> words;  // text and the group's value
  for (size_t i = groups.size(); i-- > 0;) {
    const int g = groups[i];
    // An empty group gives no words: 1000005 splits into 5, 0, 1 and reads "um milhão e cinco".
    if (g == 0) continue;
    std::string text;
    if (i == 0) {
      text = Group(g);
    } else if (i == 1) {
      // One thousand is "mil" without "um", unlike one million, "um milhão".
      text = g == 1 ? "mil" : Group(g) + " mil";
    } else {
      text = Group(g) + " " + (g == 1 ? kScales[i].one : kScales[i].many);
    }
    words.emplace_back(std::move(text), g);
  }
  std::string out = negative ? "menos " : "";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) {
      const int g = words[i].second;
      const bool last = i + 1 == words.size();
      // The last group written decides, whatever its scale: 1100000 reads "um milhão e cem mil"
      // because 100 % 100 is 0, while 1230 gets a plain space.
      out += last && (g < 100 || g % 100 == 0) ? " e " : " ";
    }
    out += words[i].first;
  }
  return Ansi(out);
}

}  // namespace qel
