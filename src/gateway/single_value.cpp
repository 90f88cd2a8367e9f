// The raw value of one field of a method's result ("<method path>/<field>/$value"): texts
// as plain text, other values as their JSON or XML text, pictures as JPEG scaled to the
// "Width"/"Height" headers or the "$width"/"$height" options. Scaled pictures are kept in
// "content_cache/" under a SHA-256 name of the user, the group and the request, so that one
// session's pictures are never answered to another; the next such request is answered
// from there without running the method.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/ansi_case.h"
#include "gateway/http_gateway.h"
#include "gateway/image_container.h"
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

// Writes the bytes to a temporary file beside the name and renames it into place.
void StoreCacheFile(const std::string& name, const std::string& bytes) {
  const std::string folder = platform::ProgramFolder() + "content_cache";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
  std::string temporary = name + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return;
  bool written = true;
  for (size_t done = 0; written && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) written = false;
    else done += static_cast<size_t>(n);
  }
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temporary.c_str(), name.c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace

std::string TqelHTTPGateway::ValueCacheFileName(const TqelHttpServerRequest& request,
                                                TqelHTTPSession* session) {
  std::string key = "V|";
  if (session != nullptr) key += session->UserName() + "|" + session->Value("group_name");
  key += "|" + request.decoded_path + "?";
  for (size_t i = 0; i < request.query_names.size(); ++i) {
    if (AnsiSameText(request.query_names[i], "$session")) continue;
    key += "&" + request.query_names[i] + "=" + request.query_values[i];
  }
  key += "|" + request.Header("Width") + "|" + request.Header("Height");
  return platform::ProgramFolder() + "content_cache/" + Sha256Hex(key) + ".jpeg";
}

int32_t TqelHTTPGateway::WriteSingleValueReply(TqelHttpServerRequest& request, TqelRecordset& result,
                                               TqelHTTPSession* session, TODataParams& params) {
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
  context.reply_body = ResizeImageToJPEG(bytes, width, height);
  context.reply_content_type = "image/jpeg";
  try {
    StoreCacheFile(ValueCacheFileName(request, session), context.reply_body);
  } catch (const std::exception&) {
    // Without a cached copy the next request scales the picture again.
  }
  return 200;
}

}  // namespace qel
