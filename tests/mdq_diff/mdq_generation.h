// The one place where the differential tests and their benchmark ask the query processor
// for the script of an MDQ statement. While a part of the generation is still missing
// (the processor raises its "not generated yet" error, or the statement is a delete, which
// has no script) it answers nothing, and the callers skip (tests) or print "n/a"
// (benchmark) with the reason below.
#pragma once

#include <optional>
#include <string>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/model/universe.h"
#include "multidim/query/processor.h"

namespace qel::mdq_diff {

constexpr const char* kGenerationPending =
    "the processor does not generate script text for this statement yet";

inline std::optional<std::string> GenerateMdqScript(TMDUniverse& universe, const std::string& mdq) {
  if (mdq.starts_with("delete")) return std::nullopt;
  TMDProcessor processor;
  processor.SetUniverse(&universe);
  processor.SetQueryText(Utf8ToAnsi(mdq));
  std::string script;
  try {
    processor.GetSQL(script);
  } catch (const Exception& e) {
    if (e.Message() == "The script of a multidimensional select is not generated yet" ||
        e.Message() == "A multidimensional delete statement has no script to run")
      return std::nullopt;
    throw;
  }
  return script;
}

}  // namespace qel::mdq_diff
