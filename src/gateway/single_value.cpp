// The raw value of one field of a method's result ("<method path>/<field>/$value"): texts
// as plain text, other values as their JSON or XML text, pictures as JPEG scaled to the
// "Width"/"Height" headers or the "$width"/"$height" options, unscaled ones as their own
// type. The method always runs; a picture's scaled copy is kept by the picture's checksum
// and size (picture_cache.h), which is also its entity tag.
#include <cstdlib>

#include "foundation/ansi_case.h"
#include "gateway/http_gateway.h"
#include "gateway/image_container.h"
#include "gateway/picture_cache.h"
#include "gateway/static_files.h"
#include "http/http_server_request.h"
#include "http/odata_values.h"
#include "platform/program.h"
#include "recordset/blob_stream.h"
#include "recordset/recordset.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"

namespace qel {
namespace {

int32_t SizeOption(const TqelHttpServerRequest& request, const char* header, const char* option) {
  std::string text = request.Header(header);
  if (text.empty()) text = request.Query(option);
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || end == text.c_str() || *end != '\0' || value < 0) return 0;
  return static_cast<int32_t>(std::min<long>(value, kMaxScaledSide));
}

}  // namespace

int32_t TqelHTTPGateway::WriteSingleValueReply(TqelHttpServerRequest& request, TqelRecordset& result,
                                               TqelHTTPSession*, TODataParams& params) {
  THttpServerRequest& context = request.context;
  result.First();
  const int32_t index = result.GetFieldIndex(params.ValueField);
  if (index < 0) {
    params.Format = "json";
    return WriteReply(request, "Not Found", 404, params);
  }
  const TQELSymbolDef& definition = result.GetFieldDefs()->GetItem(index);
  const char letter = definition.Format();
  context.reply_stream.reset();
  context.reply_body.clear();
  if (result.GetEof() || result.IsFieldNull(index)) {
    context.reply_content_type = "text/plain; charset=utf-8";
    return 200;
  }
  const Variant value = result.GetFieldValue(index);
  if ((letter != 'I' && letter != 'A') || (letter == 'A' && definition.Size() > 0)) {
    context.reply_content_type = "text/plain; charset=utf-8";
    TODataParams plain = params;
    plain.Deflate = 0;
    context.reply_body = params.Format == "xml" ? XMLValueText(plain, definition, value, true)
                                                : JSONValueText(definition, value, plain, true);
    return 200;
  }
  std::string bytes;
  if (value.IsInterface()) {
    TqelRecordset::ReadStreamInterface(value.AsInterface(), bytes);
  } else if (value.IsString()) {
    bytes = value.AsString();
  } else if (auto blob = CreateBlobStream(result, definition.Name(), TqelBlobStream::kReadMode)) {
    // Not read with the row: from its blob stream.
    bytes.resize(static_cast<size_t>(blob->Size()));
    blob->ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  if (letter == 'A') {
    context.reply_content_type = "text/plain; charset=utf-8";
    context.reply_body = bytes;
    return 200;
  }
  const int32_t width = SizeOption(request, "Width", "$width");
  const int32_t height = SizeOption(request, "Height", "$height");
  const std::string tag = PictureEntityTag(bytes, width, height);
  context.reply_headers += "Cache-Control:private,max-age=0\r\nETag:\"" + tag + "\"\r\n";
  if (EntityTagMatches(request.Header("If-None-Match"), tag)) return 304;
  const std::string folder = platform::ProgramFolder() + "content_cache";
  if (width > 0 || height > 0) {
    const std::string copy = FindPictureCopy(folder, tag);
    if (!copy.empty()) {
      context.reply_content_type = std::string(kStaticFileContentType);
      context.reply_body = copy;
      return 200;
    }
  }
  context.reply_body = ResizeImageToJPEG(bytes, width, height);
  // Unscaled, or not decodable: the picture's own bytes, labelled as what they are.
  context.reply_content_type = PictureMediaType(context.reply_body);
  if ((width > 0 || height > 0) && context.reply_content_type == "image/jpeg")
    StorePictureCopy(folder, tag, context.reply_body, config_.picture_cache);
  return 200;
}

}  // namespace qel
