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

void TMDProcessor::PrepareMembers() { NotGenerated(); }
void TMDProcessor::SetQueryText(const std::string&) { NotGenerated(); }

}  // namespace qel
