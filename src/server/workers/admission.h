// The seam through which the admission limits take part in the request pipeline: before
// a request that is neither a system method nor forwarded runs, the installed hook may
// take a unit for it (or refuse it with EqelAdmissionError); the unit is given back when
// the request ends, whatever happened. Without a hook every request is admitted.
#pragma once

#include <functional>
#include <memory>

namespace qel {

class TClientData;
class TqelServerCommand;

class TAdmissionUnit {
 public:
  virtual ~TAdmissionUnit() = default;
};

using TAdmissionHook =
    std::function<std::unique_ptr<TAdmissionUnit>(TqelServerCommand& command, TClientData& request)>;

// Installs the admission limits of the process (an empty hook removes them).
void SetAdmissionHook(TAdmissionHook hook);
// The unit the limits give the request (null: admitted without one).
std::unique_ptr<TAdmissionUnit> Admit(TqelServerCommand& command, TClientData& request);

}  // namespace qel
