// The sample's extension library: native methods of the library "sample" that the broker
// runs through qelLibEntry when no script implements them (sample.native.*). It is built
// from the system's headers alone and never lets an exception out.
#include <cstdio>
#include <exception>
#include <string>

#include "contract/lib_entry.h"

namespace {

using namespace qel;

constexpr int64_t kMaxCount = 10000;

void Fail(const std::string& text, char* error_text) {
  if (error_text) std::snprintf(error_text, kLibErrorTextLimit, "%s", text.c_str());
}

// COUNT rows: N from 1, its square and a label, the same rows sample.jsdemo.numbers makes.
int32_t Numbers(IqelInput* input, IqelOutput* output, char* error_text) {
  VarData count;
  input->GetParamValueByName("COUNT", count.Out());
  const int64_t rows = count.IsNull() || count.IsEmpty() ? 0 : count.AsInt64();
  if (rows < 0 || rows > kMaxCount) {
    Fail("COUNT must be between 0 and " + std::to_string(kMaxCount) + ", not " + std::to_string(rows),
         error_text);
    return kLibResultFailed;
  }
  for (int32_t n = 1; n <= rows; ++n) {
    output->SetFieldValueByName("N", VarData(n).In());
    output->SetFieldValueByName("SQUARE", VarData(n * n).In());
    output->SetFieldValueByName("LABEL", VarData("n=" + std::to_string(n)).In());
    output->Post();
  }
  return kLibResultOk;
}

}  // namespace

extern "C" int32_t qelLibEntry(const char* method_name, qel::IqelInput* input,
                               qel::IqelOutput* output, qel::IqelDataPool*, char* error_text) {
  try {
    const std::string method(qel::TextArg(method_name));
    if (method == "native.numbers") return Numbers(input, output, error_text);
    Fail("The sample library has no method " + method, error_text);
  } catch (const std::exception& e) {
    Fail(e.what(), error_text);
  } catch (...) {
    Fail("unknown failure", error_text);
  }
  return qel::kLibResultFailed;
}
