// "/api/attach": a client posts a file as the request body, its name in "x-file-name" and
// the object it belongs to in "x-class" and "x-object"; the attachment method of the
// documents library stores it as the session's own call. Any other request to the path
// answers 404.
#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "gateway/http_gateway.h"
#include "recordset/recordset.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"

namespace qel {

int32_t TqelHTTPGateway::UploadAttachment(TqelHttpServerRequest& request, TqelHTTPSession* session) {
  if (request.method != "POST" || request.context.body.empty()) return 404;
  TqelRecordset parameters(TStructureKind::kParameters);
  parameters.SetStructure(kAttachmentMethod);
  parameters.SetName(kAttachmentMethod);
  const int32_t index = parameters.GetFieldIndex("anexos");
  if (index < 0) throw Exception(std::string(kAttachmentMethod) + " has no parameter anexos");
  TqelRecordset files(TStructureKind::kParameters);
  files.SetStructure(parameters.GetFieldDef(index).RecordTypeName());
  files.Append();
  files.SetFieldValueByName("file_name", Variant(request.Header("x-file-name")));
  files.SetFieldValueByName("stream", Variant(request.context.body));
  files.Post();
  parameters.Append();
  parameters.WriteFieldRecordset(index, files);
  parameters.Post();
  parameters.Tags().SetTag("QELSYS_CLASS", request.Header("x-class"));
  parameters.Tags().SetTag("QELSYS_OBJECT", request.Header("x-object"));
  const std::unique_ptr<TqelRecordset> result = ExecuteMethod(session, parameters);
  // A failed store is no success.
  if (!result) throw Exception("No answer from " + std::string(kAttachmentMethod));
  if (result->GetError()) throw Exception(result->GetErrorMessage());
  return 200;
}

}  // namespace qel
