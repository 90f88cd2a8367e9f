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
bool TMDProcessor::BindMember(TMDQueryMember&, TMDQueryObj*, bool, bool) { NotGenerated(); }
std::string TMDProcessor::ExpandReferences(TMDQueryMember&, const std::string&, TMDQueryObj*,
                                           const std::string&, bool) {
  NotGenerated();
}
void TMDProcessor::MeasureConditions(TMDQueryMember&, TMDQueryObj*) { NotGenerated(); }
void TMDProcessor::BuildSelect(TMDProcessor&, std::string&) { NotGenerated(); }
std::string TMDProcessor::GetMemberSQL(TMDQueryMember&, bool, bool) { NotGenerated(); }
std::string TMDProcessor::GetMemberSelectText(TMDQueryMember&, const std::string&, bool, bool) {
  NotGenerated();
}
std::string TMDProcessor::ExpandNames(const TTablesSchema*, const std::string&, TStringSet*,
                                      const std::string&) {
  NotGenerated();
}

}  // namespace qel
