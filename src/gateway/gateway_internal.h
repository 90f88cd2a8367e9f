// What the files of the gateway object share and nothing else uses: included by them only.
#pragma once

#include <string>

#include "http/http_server.h"

namespace qel {

class TqelRecordset;

namespace gateway_internal {

// Set only around the method call that a request's reply answers.
extern thread_local THttpServerRequest* t_call_reply_context;

// "alias:library.object.method" splits into the alias and the method.
void SplitDataSource(const std::string& name, std::string& alias, std::string& method);

// Writes the row being appended, also when no value was given (every parameter null). A
// method without parameters gets its one empty row too: without a row it would not run.
void PostRow(TqelRecordset& params);

}  // namespace gateway_internal
}  // namespace qel
