// The one place where the differential tests and their benchmark ask the query processor
// for the script of an MDQ statement. While a part of the generation is still missing
// (the processor raises its "not generated yet" error) it answers nothing, and the callers
// skip (tests) or print "n/a" (benchmark) with the reason below.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "foundation/variant.h"
#include "mdq_diff/case_params.h"
#include "multidim/model/universe.h"
#include "multidim/query/processor.h"

namespace qel::mdq_diff {

constexpr const char* kGenerationPending =
    "the processor does not generate script text for this statement yet";

// The prompts take the case's values, as a query view fills them from its request before
// it asks for the script its run reads: a range prompt its "_start", "_end" and
// "_interval" parameters, any other the parameter of its name.
inline void FillPrompts(TMDProcessor& processor, const std::vector<TCaseParam>& params) {
  const auto value_of = [&](const std::string& name) {
    int32_t kind = 0;
    Variant value;
    return ResolveCaseParam(params, name, kind, value) ? value : Variant::Null();
  };
  TMDPromptList& prompts = processor.GetPrompts();
  for (int32_t i = 0; i < prompts.Count(); ++i) {
    TMDPrompt& prompt = prompts.GetItem(i);
    const std::string& name = prompt.VariableName;
    if (prompt.Kind == 2 || prompt.Kind == 3) {
      prompt.SetValue(value_of(name + "_start"));
      prompt.SetEndValue(value_of(name + "_end"));
      if (prompt.Kind == 3) prompt.SetInterval(value_of(name + "_interval"));
    } else {
      prompt.SetValue(value_of(name));
    }
  }
}

// The script asked for before and after the prompts get the case's values (`params`): the
// processor must write its text anew once they have them.
// With `prepared`, the first text is asked for as the query view prepares its request:
// every prompt taken as answered, whatever value it holds.
inline std::optional<std::string> GenerateMdqScript(TMDUniverse& universe, const std::string& mdq,
                                                    const std::vector<TCaseParam>& params = {},
                                                    bool prepared = false) {
  TMDProcessor processor;
  processor.SetUniverse(&universe);
  processor.SetQueryText(Utf8ToAnsi(mdq));
  std::string script;
  try {
    if (prepared) {
      processor.Prepare(script);
    } else {
      processor.GetSQL(script);
    }
    if (!params.empty() && processor.GetPrompts().Count() > 0) {
      FillPrompts(processor, params);
      processor.GetSQL(script);
    }
  } catch (const Exception& e) {
    if (e.Message() == "The script of a multidimensional select is not generated yet") return std::nullopt;
    throw;
  }
  return script;
}

}  // namespace qel::mdq_diff
