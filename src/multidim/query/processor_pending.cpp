// The parts of generation not written yet: each raises the same error, so a query that
// reaches one fails clearly instead of producing half a script. Each function leaves this
// file when its own file implements it.
#include "foundation/exception.h"
#include "multidim/query/processor.h"

namespace qel {
namespace {

[[noreturn]] void NotGenerated() {
  throw Exception("The script of a multidimensional select is not generated yet");
}

}  // namespace

void TMDProcessor::AssembleConditions() { NotGenerated(); }
void TMDProcessor::ClassifyConditions(TMDConditionList&, bool, const std::string&, bool, bool) {
  NotGenerated();
}
void TMDProcessor::ClassifyMemberConditions() { NotGenerated(); }
void TMDProcessor::BindConditionSide(TMDCondition&, const std::string&, const std::string&) {
  NotGenerated();
}
void TMDProcessor::WriteConditions(TMDConditionList&, std::string&, bool, const std::string&, bool,
                                   uint8_t, std::string&) {
  NotGenerated();
}
TMDProcessor* TMDProcessor::NewLookup(TMDOAttribute&, const std::string&, const std::string&) {
  NotGenerated();
}
void TMDProcessor::PrepareMembers() { NotGenerated(); }
void TMDProcessor::SetQueryText(const std::string&) { NotGenerated(); }

}  // namespace qel
