// Option sets of the dialects.
#include "script/translator_options.h"

namespace qel {

TTranslatorOptions MakeTranslatorOptions(std::initializer_list<int> numbers) {
  TTranslatorOptions options;
  // Each number is switched on independently, so their order does not matter and a repeated number
  // changes nothing.
  for (int number : numbers) options.set(static_cast<size_t>(number));
  return options;
}

TTranslatorOptions FirebirdTranslatorOptions(std::string_view server_version,
                                             bool force_compatibility) {
  TTranslatorOptions options = MakeTranslatorOptions({3, 11, 16, 37});
  // A version text shorter than three characters just fails the comparison; "3.0.7" passes and
  // "13.0" does not.
  if (server_version.substr(0, 3) == "3.0") options.set(34);
  if (force_compatibility) options.reset(11);
  return options;
}

TTranslatorOptions MssqlTranslatorOptions(int compatibility_level, bool azure) {
  TTranslatorOptions options =
      MakeTranslatorOptions({5, 7, 8, 16, 20, 24, 27, 28, 29, 30, 32, 35, 36});
  // Integer division drops the last digit: level 130 gives 13 and takes the trade below, 140 gives
  // 14 and keeps 32. With azure set, the level passed in is ignored.
  const int version = azure ? 14 : compatibility_level / 10;
  if (version < 14) {
    options.reset(32);
    options.set(26);
    options.set(33);
  }
  return options;
}

TTranslatorOptions OracleTranslatorOptions() {
  return MakeTranslatorOptions({10, 19, 20, 22, 23});
}

void AddEngineTranslatorOptions(TTranslatorOptions& options, bool table_access_listener,
                                bool force_compatibility) {
  options.set(2);
  if (table_access_listener) options.set(1);
  if (force_compatibility) options.set(30);
}

}  // namespace qel
