// What the tests of the input and output objects share: reading the boundary's texts and
// values back, streams in both stream interfaces, and a caller hook that runs a nested
// call with a function the test gives.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "foundation/byte_stream.h"
#include "foundation/com.h"
#include "foundation/component_interfaces.h"
#include "foundation/stream_adapters.h"
#include "recordset/boundary_string.h"
#include "stream/ole_stream.h"
#include "stream/ole_stream_adapter.h"
#include "stream/ole_stream_fixtures.h"
#include "recordset/recordset.h"
#include "recordset/var_data.h"
#include "wire/caller.h"

namespace qel::testing {

// The text an operation hands back through an IqelString out-parameter.
template <typename Object>
std::string TextOf(Object* object, void (Object::*operation)(IqelString**)) {
  ComPtr<IqelString> text;
  (object->*operation)(text.Receive());
  return ToStdString(text.Get());
}

inline std::string Text(const ComPtr<IqelString>& text) {
  return ToStdString(text.Get());
}

// The content of a value that holds one of the stream interfaces.
inline std::string StreamText(IUnknown* object) {
  if (const auto ole = QueryAs<IOleStream>(object, IID_IOleStream)) return OleContents(*ole);
  if (const auto stream = QueryAs<IStream>(object, IID_IStream)) {
    const std::unique_ptr<TStream> bytes = IStreamToStream(stream);
    bytes->Seek(0, SeekOrigin::kBeginning);
    std::string text(static_cast<size_t>(bytes->Size()), '\0');
    bytes->ReadBuffer(text.data(), static_cast<int64_t>(text.size()));
    return text;
  }
  return "(not a stream)";
}

// A memory stream the test keeps, shown through the component layer's stream interface.
inline ComPtr<IStream> ComponentStreamOver(TMemoryStream& stream) {
  return StreamToIStream(stream);
}

// A stream form of the recordset with its definitions, from position 0.
inline std::string FormWithDefinitions(TqelRecordset& recordset) {
  TMemoryStream stream;
  recordset.SaveToStream(stream, recordset_flags::kDefinitions);
  return stream.ToString();
}

// A TqelCaller whose hook runs a function of the test.
class TestCaller {
 public:
  using Body = std::function<void(TqelRecordset& params, const std::string& context,
                                  TqelSession*& session, std::unique_ptr<TqelRecordset>& result)>;

  TestCaller() : caller_(&TestCaller::Hook, this) {}
  explicit TestCaller(Body body) : TestCaller() { body_ = std::move(body); }
  TestCaller(const TestCaller&) = delete;
  TestCaller& operator=(const TestCaller&) = delete;

  void SetBody(Body body) { body_ = std::move(body); }
  TqelCaller* Get() { return &caller_; }
  int32_t Calls() const { return calls_; }

 private:
  static void Hook(void* user_data, TqelCaller&, TqelRecordset& params, const std::string& context,
                   bool, TqelSession*& session, std::unique_ptr<TqelRecordset>& result) {
    auto* self = static_cast<TestCaller*>(user_data);
    ++self->calls_;
    self->body_(params, context, session, result);
  }

  TqelCaller caller_;
  Body body_;
  int32_t calls_ = 0;
};

}  // namespace qel::testing
