// What the gateway answers: the error and message document of a status, and a method's
// result as JSON, XML or Atom (the rows "$skip" and "$top" leave, a count alone for
// "/$count", one field's "$value"), with its content type, version and encoding headers.
#include <string>
#include <vector>

#include "gateway/gateway_internal.h"
#include "gateway/http_gateway.h"
#include "http/odata_writer.h"
#include "recordset/recordset.h"
#include "server/server_errors.h"

namespace qel {

namespace {

// Replaces the value of the reply's "DataServiceVersion" header line, or adds the line.
void SetDataServiceVersion(std::string& reply_headers, const std::string& version) {
  const std::string line = "DataServiceVersion:" + version + "\r\n";
  const size_t at = reply_headers.find("DataServiceVersion:");
  if (at == std::string::npos) {
    reply_headers += line;
    return;
  }
  const size_t end = reply_headers.find("\r\n", at);
  reply_headers.replace(at, end == std::string::npos ? std::string::npos : end + 2 - at, line);
}

// The service an Atom document's entries belong to and their path in it, from the method
// path the request named ("alias:sample.customers.list", "sample.customer(2)"): the key of
// the last segment names the one entity read by it, or else goes (an import's parameters).
void SetAtomPlace(const std::string& method_path, bool one_entity, TODataParams& params) {
  std::string alias;
  std::string method;
  gateway_internal::SplitDataSource(method_path, alias, method);
  std::vector<std::string> segments = MethodPathSegments(method);
  if (segments.empty()) return;
  if (const size_t open = segments.back().find('('); open != std::string::npos && !one_entity)
    segments.back().resize(open);
  params.ServiceRoot = params.BaseUrl + "/" + segments[0] + "/";
  params.EntityPath.clear();
  for (size_t i = 1; i < segments.size(); ++i) params.EntityPath += (i == 1 ? "" : "/") + segments[i];
}

}  // namespace

int32_t TqelHTTPGateway::WriteReply(TqelHttpServerRequest& request, const std::string& message,
                                    int32_t status, const TODataParams& params) {
  THttpServerRequest& context = request.context;
  context.reply_stream.reset();
  context.reply_as_is = false;
  // What the failure is decides its status, whichever road it came by (see
  // failure_class.h): a database or worker the call could not reach is the server's
  // passing condition (so is a server out of file descriptors), and the client is told
  // when to come back, not that it erred.
  const FailureClass failure = status >= 400 ? ClassOfFailure({}, message) : FailureClass::kUnclassified;
  status = HttpStatusOf(failure, status);
  if (failure == FailureClass::kUnavailable)
    context.reply_headers += "Retry-After: " + std::to_string(kUnavailableRetryAfter) + "\r\n";
  const std::string shown = AnswerText(message);
  if (params.Format == "json") {
    context.reply_content_type = "application/json; charset=utf-8";
    context.reply_body = ODataErrorJSON(shown, status);
  } else {
    context.reply_content_type = "application/xml; charset=utf-8";
    context.reply_body = ODataErrorXML(shown, status);
  }
  if (!params.Callback.empty() && config_.jsonp_enabled && IsPlainCallbackName(params.Callback))
    context.reply_body = params.Callback + "(" + context.reply_body + ")";
  return status;
}

int32_t TqelHTTPGateway::HandleError(TqelHttpServerRequest& request, const std::exception& error,
                                     TODataParams& params) {
  // A failure the road did not answer itself is the request's (400) unless its class says
  // otherwise.
  const auto* own = dynamic_cast<const Exception*>(&error);
  const FailureClass failure = ClassOfFailure(own != nullptr ? own->ClassName() : "", error.what());
  return WriteReply(request, error.what(), HttpStatusOf(failure, 400), params);
}

int32_t TqelHTTPGateway::WriteResult(TqelHttpServerRequest& request, TqelRecordset& result,
                                     bool collection, TqelHTTPSession* session,
                                     TODataParams& params) {
  if (!params.ValueField.empty()) return WriteSingleValueReply(request, result, session, params);
  THttpServerRequest& context = request.context;
  if (params.CountOnly != 0) {
    context.reply_stream.reset();
    context.reply_content_type = "text/plain;charset=utf-8";
    context.reply_body = std::to_string(result.GetRecordCount());
    return 200;
  }
  result.First();
  for (int32_t i = 0; i < params.Skip && !result.GetEof(); ++i) result.Next();
  params.Pages = params.Top > 0 ? result.GetRecordCount() / params.Top : 0;
  TODataDocument document;
  if (params.Format == "atom") {
    SetAtomPlace(request.method_path, !collection, params);
    document = WriteAtomDocument(result, params, !collection);
    context.reply_content_type = "application/atom+xml;charset=utf-8";
  } else if (params.Format != "json") {
    document = WriteXMLDocument(result, params);
    context.reply_content_type = "application/xml;charset=utf-8";
  } else {
    document = WriteJSONDocument(result, params, session, collection);
    context.reply_content_type = params.Version >= 3.0 && params.MetadataMode != 2
                                     ? "application/json;odata=light;charset=utf-8"
                                     : "application/json;charset=utf-8";
    // The document is the light form of version 3.0 whatever version the client named.
    SetDataServiceVersion(context.reply_headers, "3.0");
  }
  if (params.Deflate) context.reply_headers += "Content-Encoding:deflate\r\n";
  if (document.stream) {
    context.reply_stream = std::move(document.stream);
    context.reply_stream->SetPosition(0);
  } else {
    // A document kept in memory is the reply's text, sent as written: the gateway alone
    // decides whether a document is deflated.
    context.reply_stream.reset();
    context.reply_body = std::move(document.text);
    context.reply_as_is = true;
  }
  return 200;
}

}  // namespace qel
