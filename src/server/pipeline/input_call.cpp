// Nested calls of TqelInput: a running method calls another method through the request
// that owns it. Parameters and result travel as recordset stream forms in the component
// layer's stream interface, the way an in-process client call hands them over.
#include <memory>
#include <string>

#include "foundation/component_interfaces.h"
#include "foundation/failure_class.h"
#include "foundation/stream_adapters.h"
#include "stream/buffered_temp_stream.h"
#include "recordset/recordset.h"
#include "server/pipeline/input.h"
#include "wire/caller.h"

namespace qel {

namespace {

constexpr int32_t kCallDone = 1;
constexpr int32_t kCallFailed = 2;
constexpr int32_t kResultBufferSize = 8192;

// Keeps the nesting depth right however the call ends.
class TNestingScope {
 public:
  explicit TNestingScope(int32_t& depth) : depth_(depth) { ++depth_; }
  ~TNestingScope() { --depth_; }
  TNestingScope(const TNestingScope&) = delete;
  TNestingScope& operator=(const TNestingScope&) = delete;

 private:
  int32_t& depth_;
};

// The result's stream form: with field definitions when the result built its own, else in
// the form the result came in.
std::unique_ptr<TStream> ResultForm(TqelRecordset& result) {
  auto stream = std::make_unique<TqelBufferedTempStream>(kResultBufferSize);
  const TQELSymbolDefs* defs = result.GetFieldDefs();
  const uint8_t flags =
      defs && defs->OwnDefinitions() ? recordset_flags::kDefinitions : result.GetFormatFlags();
  result.SaveToStream(*stream, flags);
  stream->Seek(0, SeekOrigin::kBeginning);
  return stream;
}

std::unique_ptr<TStream> MessageForm(const std::string& message) {
  auto stream = std::make_unique<TMemoryStream>();
  stream->WriteBuffer(message.data(), static_cast<int64_t>(message.size()));
  stream->Seek(0, SeekOrigin::kBeginning);
  return stream;
}

}  // namespace

void TqelInput::CallMethod(const char* param_structure, const char* context_text, IUnknown* params,
                           IUnknown** result, int32_t* status) {
  std::unique_ptr<TStream> form;
  try {
    *status = kCallDone;
    form = RunNestedCall(std::string(TextArg(param_structure)), std::string(TextArg(context_text)),
                         params);
  } catch (const std::exception& error) {
    *status = kCallFailed;
    // The caller reads the text alone: a class it has is put in its words.
    form = MessageForm(TextWithClassWords(error));
  } catch (...) {
    *status = kCallFailed;
    form = MessageForm("Unknown OS Error");
  }
  *result = StreamToIStream(std::move(form)).Detach();
}

std::unique_ptr<TStream> TqelInput::RunNestedCall(const std::string& structure,
                                                  const std::string& context, IUnknown* params) {
  TqelRecordset request(TStructureKind::kParameters);
  request.SetStructure(structure);
  if (const ComPtr<IStream> source = QueryAs<IStream>(params, IID_IStream)) {
    const std::unique_ptr<TStream> stream = IStreamToStream(source);
    stream->Seek(0, SeekOrigin::kBeginning);
    request.LoadFromStream(*stream, true);
  }

  TNestingScope nesting(nesting_depth_);
  if (!caller_) throw Exception("No method call handler");
  // The outermost nested calls of this input share one context, so that each sees what
  // an earlier one left there; deeper calls start from none.
  TqelSession* fresh_context = nullptr;
  TqelSession*& context_ref = nesting_depth_ == 1 ? caller_context_ : fresh_context;
  std::unique_ptr<TqelRecordset> answer;
  caller_->Invoke(request, context, false, context_ref, answer);
  if (!answer) answer = std::make_unique<TqelRecordset>();
  return ResultForm(*answer);
}

}  // namespace qel
