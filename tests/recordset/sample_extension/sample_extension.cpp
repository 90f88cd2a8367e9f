// A sample extension library: methods that read their input, write their output, hand
// back data of their own and report failures through the error buffer.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "recordset/lib_entry.h"

namespace {

using namespace qel;

// A one-field cursor ("N") over a few numbers, answered from this library's own code.
class NumberData final : public RefCounted, public IqelData {
 public:
  explicit NumberData(std::vector<int32_t> numbers) : numbers_(std::move(numbers)) {}

  // The reference added here belongs to the caller, who must release it. An unknown interface sets
  // the pointer to null, so no stale value is left behind.
  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IqelData) {
      *object = static_cast<IqelData*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  int32_t GetFieldCount() override { return 1; }
  int32_t GetFieldType(int32_t index) override {
    return index == 0 ? field_type_code::kInteger : 0;
  }
  void GetNestedData(const char*, IqelData** result) override { *result = nullptr; }
  void GetFieldValue(int32_t index, TqelVarData* result) override {
    (index == 0 && !Eof() ? VarData(numbers_[row_]) : VarData::Null()).CopyTo(result);
  }
  // An unknown name becomes index -1, which GetFieldValue answers with null; GetFieldAsString in
  // turn makes an empty text of it.
  void GetFieldValueByName(const char* name, TqelVarData* result) override {
    GetFieldValue(GetFieldIndex(name), result);
  }
  void GetFieldAsString(const char* name, IqelString** result) override {
    VarData value;
    GetFieldValueByName(name, value.Out());
    PutQelString(value.IsNull() ? std::string() : std::to_string(value.AsInt64()), result);
  }
  void First() override { row_ = 0; }
  void GetBookmark(IqelString** result) override { PutQelString(std::to_string(row_), result); }
  // Takes the decimal row number that GetBookmark wrote. A number past the last row just leaves
  // the cursor at its end, since Eof compares with >=.
  void GotoBookmark(const char* bookmark) override {
    row_ = std::stoul(std::string(TextArg(bookmark)));
  }
  void GetFieldName(int32_t index, IqelString** result) override {
    PutQelString(index == 0 ? "N" : "", result);
  }
  int32_t GetFieldIndex(const char* name) override { return TextArg(name) == "N" ? 0 : -1; }
  LongBool GetEof() override { return Eof() ? kLongTrue : kLongFalse; }
  // Stops one past the last row, so repeated calls at the end do not move the cursor further.
  void Next() override {
    if (!Eof()) ++row_;
  }
  int32_t GetFieldSize(int32_t) override { return 0; }
  bool IsRecordsetField(int32_t) override { return false; }

 private:
  // True from the start for an empty list, which keeps GetFieldValue from indexing into it.
  bool Eof() const { return row_ >= numbers_.size(); }

  std::vector<int32_t> numbers_;
  std::size_t row_ = 0;
};

// Works for any input getter that hands out a string. The ComPtr releases the received string once
// its text has been copied.
std::string TextOf(void (IqelInput::*getter)(IqelString**), IqelInput* input) {
  ComPtr<IqelString> text;
  (input->*getter)(text.Receive());
  return ToStdString(text.Get());
}

// Every parameter becomes a field of one output row.
void Echo(IqelInput* input, IqelOutput* output) {
  for (int32_t i = 0; i < input->GetParamCount(); ++i) {
    ComPtr<IqelString> name;
    input->GetParamName(i, name.Receive());
    VarData value;
    input->GetParamValue(i, value.Out());
    output->SetFieldValueByName(name->GetText(), value.In());
  }
  // Posted once after the loop, so the parameters share a row; a call without parameters still
  // posts.
  output->Post();
}

// Who was called, a counter from the pool, and a result cursor of this library's own.
void Describe(IqelInput* input, IqelOutput* output, IqelDataPool* data_pool) {
  // The VarData is a temporary that lasts until the end of the statement, so the output has to
  // copy the value during the call.
  output->SetFieldValueByName("METHOD", VarData(TextOf(&IqelInput::GetFullMethodName, input)).In());
  output->SetFieldValueByName("SESSION", VarData(input->GetSessionId()).In());
  output->SetFieldValueByName("COUNTER", VarData(data_pool->GetCounter("SAMPLE")).In());
  // Held here until the function returns; the output needs its own reference to use the cursor
  // later. The number AddResult gives goes into the row, so it has to be called before Post.
  const ComPtr<IqelData> numbers(new NumberData({10, 20, 30}));
  output->SetFieldValueByName("POSITION", VarData(output->AddResult(numbers.Get())).In());
  output->Post();
}

// A missing buffer drops the message. Longer text is cut to the limit with its terminating zero,
// and "%s" keeps percent signs in the message from being read as a format.
void Fail(const char* text, char* error_text) {
  if (!error_text) return;
  std::snprintf(error_text, kLibErrorTextLimit, "%s", text);
}

// Failures of the method itself return kLibResultFailed with a text in error_text; exceptions pass
// through to qelLibEntry.
int32_t Run(const std::string& method, IqelInput* input, IqelOutput* output,
            IqelDataPool* data_pool, char* error_text) {
  if (method == "echo") {
    Echo(input, output);
  } else if (method == "describe") {
    Describe(input, output, data_pool);
  } else if (method == "raise_through_output") {
    // When RaiseError throws, the catch clauses of qelLibEntry make a failure of it; should it
    // return, the method ends as a success.
    output->RaiseError(0, TextOf(&IqelInput::GetMethodName, input).c_str());
  } else if (method == "fail") {
    ComPtr<IqelString> reason;
    input->GetParamAsString("REASON", reason.Receive());
    Fail(("falhou: " + ToStdString(reason.Get())).c_str(), error_text);
    return kLibResultFailed;
  } else {
    Fail(("unknown method " + method).c_str(), error_text);
    return kLibResultFailed;
  }
  return kLibResultOk;
}

}  // namespace

// C linkage keeps the exported name plain, so it can be looked up by name. Exceptions are caught
// here because they must not cross into the caller; both handlers write a text and fall through to
// the failed result.
extern "C" int32_t qelLibEntry(const char* method_name, qel::IqelInput* input,
                               qel::IqelOutput* output, qel::IqelDataPool* data_pool,
                               char* error_text) {
  try {
    return Run(std::string(qel::TextArg(method_name)), input, output, data_pool, error_text);
  } catch (const std::exception& e) {
    Fail(e.what(), error_text);
  } catch (...) {
    Fail("unknown failure", error_text);
  }
  return qel::kLibResultFailed;
}
