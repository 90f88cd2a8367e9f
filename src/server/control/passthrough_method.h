// "qelsystem.direct.passthrough": runs the text SCRIPT of the system's script language on
// the data source DATASOURCE and answers what it selected. Broker-bound universes learn
// their tables and columns through it ("describe objects", "describe table <name>").
// Since it runs any script text, only administrators may call it, and the broker itself
// on behalf of a session (request_tags::kBrokerOwnCall: the HTTP gateway's
// multidimensional queries); it runs on the call's own data context, so the caller's row
// filters apply to what it reads.
#pragma once

namespace qel {

// Registers the method in the in-process method table.
void RegisterPassthroughMethod();

}  // namespace qel
