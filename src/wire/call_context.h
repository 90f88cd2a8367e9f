// What a client call carries beside its method name, and whether it runs inside a broker
// request. Inside a request (the context bridge gives the calling thread a context) calls
// are handed to the running request in-process instead of going on the wire.
#pragma once

#include <string>

#include "foundation/com.h"

namespace qel {

// Sets the calling thread's call context text, which its calls carry.
void SetThreadCallContext(const std::string& text);
const std::string& ThreadCallContext();

// The request the calling thread runs (its IqelInput), or none outside the broker.
ComPtr<IUnknown> GetBridgeContext();
bool InServerContext();

// The text a call carries: the tag bag text given to the call when there is one, else
// the thread's call context text, else nothing inside a broker request, else the text of
// the process information block.
std::string CallContextText(const std::string* tag_bag_text);

}  // namespace qel
