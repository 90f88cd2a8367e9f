// Names for the cases of parameterized suites. GoogleTest numbers the cases and prints a
// parameter it has no printer for as raw bytes; a failure in a log then says
// "24-byte object <80-B4 ...>". A suite passes one of these generators as the last argument
// of INSTANTIATE_TEST_SUITE_P, and its parameter type gets a PrintTo of its own.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <type_traits>

namespace qel::test {

// A valid case name made of any text: letters and digits stay, every other run becomes one
// underscore, and a long text is cut.
inline std::string CaseName(std::string_view text) {
  constexpr size_t kLimit = 60;
  std::string name;
  for (char c : text) {
    if (name.size() >= kLimit) break;
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name.empty() ? "Empty" : name;
}

// A name made of a text that is no name (a statement, a value): the case's place keeps two
// texts that read alike apart, once punctuation is gone or a long text is cut.
inline std::string PlacedCaseName(size_t index, std::string_view text) {
  return std::to_string(index) + "_" + CaseName(text);
}

// Names each case after the case's own name: its `name` field, its `label` where the suite
// calls it that, or the parameter itself (with its place) when it is a text.
struct ParamName {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return PlacedCaseName(info.index, info.param);
    } else if constexpr (requires { info.param.name; }) {
      return CaseName(info.param.name);
    } else {
      return CaseName(info.param.label);
    }
  }
};

// Names each case after one of its text fields and its place, for suites whose cases carry
// no name: NameBy(&Case::sql).
template <class Case, class Field>
auto NameBy(Field Case::*field) {
  return [field](const ::testing::TestParamInfo<Case>& info) {
    return PlacedCaseName(info.index, info.param.*field);
  };
}

}  // namespace qel::test
