// What the files of the gateway object share and nothing else uses: included by them only.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "http/http_server.h"

namespace qel {

class TqelRecordset;
struct TqelHttpServerRequest;

namespace gateway_internal {

// Set only around the method call that a request's reply answers.
extern thread_local THttpServerRequest* t_call_reply_context;

// "alias:library.object.method" splits into the alias and the method; a ":" past the first
// segment (a key's, "calendar(datetime'2026-01-05T00:00')") names no data source.
void SplitDataSource(const std::string& name, std::string& alias, std::string& method);

// Writes the row being appended, also when no value was given (every parameter null). A
// method without parameters gets its one empty row too: without a row it would not run.
void PostRow(TqelRecordset& params);

// The first "$" option of the request that is none of `read` (the options the road that
// answers it reads), or "": a road refuses such an option by name rather than ignore it.
std::string UnreadOption(const TqelHttpServerRequest& request, std::initializer_list<std::string_view> read,
                         std::initializer_list<std::string_view> also = {});

// The first "$" option the request gives more than once, or "": every road refuses it by
// name rather than read one of its values.
std::string RepeatedOption(const TqelHttpServerRequest& request);

// The first option that pages or counts rows ("$skip", "$top", "$inlinecount=allpages",
// "$count=true"), or "": a read by key answers one entity, which none of them can apply to.
std::string PagingOption(const TqelHttpServerRequest& request);

// The reply's text for such an option: "Bad request: the option $x is not read by <what>".
std::string UnreadOptionMessage(const std::string& option, const std::string& what);

}  // namespace gateway_internal
}  // namespace qel
