// A sample extension library: methods that read their input, write their output, hand
// back data of their own and report failures through the error buffer.
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "contract/lib_entry.h"
#include "stream/ole_stream.h"

namespace {

using namespace qel;

// A one-field cursor ("N") over a few numbers, answered from this library's own code.
class NumberData final : public RefCounted, public IqelData {
 public:
  // The numbers are moved in, so the cursor owns its rows and does not depend on the caller's
  // vector.
  explicit NumberData(std::vector<int32_t> numbers) : numbers_(std::move(numbers)) {}

  // A successful query hands out a counted reference that the caller must release; a failed one
  // leaves null in *object. IID_IUnknown gets the same IqelData pointer, so the object has one
  // identity.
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
  // Any index but 0, and any read past the last row, gives a null value rather than a failure.
  void GetFieldValue(int32_t index, TqelVarData* result) override {
    (index == 0 && !Eof() ? VarData(numbers_[row_]) : VarData::Null()).CopyTo(result);
  }
  // An unknown name becomes index -1, which GetFieldValue answers with null.
  void GetFieldValueByName(const char* name, TqelVarData* result) override {
    GetFieldValue(GetFieldIndex(name), result);
  }
  // Null turns into an empty text, so the caller cannot tell it from an empty value; 20 becomes
  // "20".
  void GetFieldAsString(const char* name, IqelString** result) override {
    VarData value;
    GetFieldValueByName(name, value.Out());
    PutQelString(value.IsNull() ? std::string() : std::to_string(value.AsInt64()), result);
  }
  void First() override { row_ = 0; }
  // A bookmark is the row number in decimal, so the second row is "1".
  void GetBookmark(IqelString** result) override { PutQelString(std::to_string(row_), result); }
  // Text that does not start with a number makes std::stoul throw. A number past the last row is
  // accepted and leaves the cursor at its end.
  void GotoBookmark(const char* bookmark) override {
    row_ = std::stoul(std::string(TextArg(bookmark)));
  }
  void GetFieldName(int32_t index, IqelString** result) override {
    PutQelString(index == 0 ? "N" : "", result);
  }
  // The comparison is exact: "N" gives 0, while "n" gives -1.
  int32_t GetFieldIndex(const char* name) override { return TextArg(name) == "N" ? 0 : -1; }
  LongBool GetEof() override { return Eof() ? kLongTrue : kLongFalse; }
  // Stops one past the last row, so further calls at the end change nothing.
  void Next() override {
    if (!Eof()) ++row_;
  }
  int32_t GetFieldSize(int32_t) override { return 0; }
  bool IsRecordsetField(int32_t) override { return false; }

 private:
  // With no numbers this holds from the start, since row 0 is already past the end.
  bool Eof() const { return row_ >= numbers_.size(); }

  std::vector<int32_t> numbers_;
  std::size_t row_ = 0;
};

// A stream of this library's own that makes its bytes as they are read: count bytes, byte
// i being (i * 7) & 0xFF. Nothing of it is ever held whole.
class PatternStream final : public RefCounted, public IOleStream {
 public:
  explicit PatternStream(uint64_t size) : size_(size) {}

  // Follows the same rule as NumberData: one counted pointer for both interface ids, null for the
  // rest.
  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IOleStream) {
      *object = static_cast<IOleStream*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  // The end is reported as S_OK with fewer bytes than asked, finally 0, so callers must look at
  // the count and not at the result. The count pointer may be null.
  HRESULT Read(void* buffer, uint32_t count, uint32_t* read) override {
    uint32_t done = 0;
    for (; done < count && position_ < size_; ++done, ++position_) {
      // The cast keeps the low eight bits: position 40 gives 280, stored as 24.
      static_cast<unsigned char*>(buffer)[done] = static_cast<unsigned char>(position_ * 7);
    }
    if (read) *read = done;
    return S_OK;
  }
  HRESULT Write(const void*, uint32_t, uint32_t*) override { return STG_E_CANTSAVE; }
  // An unknown origin gives base -1 and is refused together with targets before the start, leaving
  // the position as it was. Size 100 with a move of -10 from the end lands on 90. A target past
  // the end is allowed, and the next Read then returns 0 bytes.
  HRESULT Seek(int64_t move, uint32_t origin, uint64_t* new_position) override {
    const int64_t base = origin == kStreamSeekSet   ? 0
                         : origin == kStreamSeekCur ? static_cast<int64_t>(position_)
                         : origin == kStreamSeekEnd ? static_cast<int64_t>(size_)
                                                    : -1;
    if (base < 0 || base + move < 0) return STG_E_INVALIDFUNCTION;
    position_ = static_cast<uint64_t>(base + move);
    if (new_position) *new_position = position_;
    return S_OK;
  }
  HRESULT SetSize(uint64_t) override { return E_NOTIMPL; }
  HRESULT CopyTo(IOleStream*, uint64_t, uint64_t*, uint64_t*) override { return E_NOTIMPL; }
  HRESULT Commit(uint32_t) override { return S_OK; }
  HRESULT Revert() override { return STG_E_REVERTED; }
  HRESULT LockRegion(uint64_t, uint64_t, uint32_t) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(uint64_t, uint64_t, uint32_t) override { return STG_E_INVALIDFUNCTION; }
  // The flags are ignored; the type and the size are filled in and all else stays zero, so a
  // reader can learn the length before it reads.
  HRESULT Stat(TStatStg* statistics, uint32_t) override {
    *statistics = TStatStg{};
    statistics->type = kStorageTypeStream;
    statistics->size = size_;
    return S_OK;
  }
  HRESULT Clone(IOleStream** result) override {
    *result = nullptr;
    return E_NOTIMPL;
  }

 private:
  uint64_t size_;
  uint64_t position_ = 0;
};

// The getter comes in as a member pointer, so one helper serves each input method that hands back
// a text. The text is copied out before the ComPtr lets it go.
std::string TextOf(void (IqelInput::*getter)(IqelString**), IqelInput* input) {
  ComPtr<IqelString> text;
  (input->*getter)(text.Receive());
  return ToStdString(text.Get());
}

// Every parameter becomes a field of one output row.
void Echo(IqelInput* input, IqelOutput* output) {
  // Values pass through as VarData, never as text, so each field receives the value as
  // GetParamValue delivered it.
  for (int32_t i = 0; i < input->GetParamCount(); ++i) {
    ComPtr<IqelString> name;
    input->GetParamName(i, name.Receive());
    VarData value;
    input->GetParamValue(i, value.Out());
    output->SetFieldValueByName(name->GetText(), value.In());
  }
  // Posting follows the loop, so a call without parameters still posts one row.
  output->Post();
}

// Who was called, a counter from the pool, and a result cursor of this library's own.
void Describe(IqelInput* input, IqelOutput* output, IqelDataPool* data_pool) {
  output->SetFieldValueByName("METHOD", VarData(TextOf(&IqelInput::GetFullMethodName, input)).In());
  output->SetFieldValueByName("SESSION", VarData(input->GetSessionId()).In());
  output->SetFieldValueByName("COUNTER", VarData(data_pool->GetCounter("SAMPLE")).In());
  const ComPtr<IqelData> numbers(new NumberData({10, 20, 30}));
  // AddResult returns the result's position, and the row carries it so that the caller can find
  // the cursor among the results.
  output->SetFieldValueByName("POSITION", VarData(output->AddResult(numbers.Get())).In());
  output->Post();
}

// The value is returned whole, not as a pointer into the row, so it can be used after the cursor
// moves.
VarData FieldOf(IqelData* data, const char* name) {
  VarData value;
  data->GetFieldValueByName(name, value.Out());
  return value;
}

// Bytes of a long-text or blob value, read through its stream in small pieces.
int64_t StreamLength(const VarData& value) {
  // -1 marks a value without an interface, one that is no stream, or a failed read, which keeps
  // these apart from an empty stream with length 0.
  if (!value.AsInterface()) return -1;
  void* object = nullptr;
  if (value.AsInterface()->QueryInterface(IID_IOleStream, &object) != S_OK) return -1;
  // QueryInterface already counted this reference for the caller, so Attach takes it over without
  // adding another.
  const ComPtr<IOleStream> stream = ComPtr<IOleStream>::Attach(static_cast<IOleStream*>(object));
  int64_t length = 0;
  char piece[1000];
  // The starting 1 only lets the loop begin; Read overwrites it before it is added. 2500 bytes
  // arrive as 1000, 1000, 500 and 0, and the 0 ends the loop.
  for (uint32_t got = 1; got > 0; length += got) {
    if (stream->Read(piece, sizeof piece, &got) != S_OK) return -1;
  }
  return length;
}

// Rewinds first, so the count covers all rows wherever the cursor stood, and leaves it at the end.
// The cursor must not be null.
int32_t RowCount(IqelData* data) {
  int32_t rows = 0;
  for (data->First(); data->GetEof() == kLongFalse; data->Next()) ++rows;
  return rows;
}

// One result row per row of the parameter ITEMS (QTD, PRICE, NAME, NOTE long text, PARTS
// nested): NAME, TOTAL = QTD x PRICE, the length of NOTE and the rows of PARTS; the first
// row also gets a BLOB made by this library's own stream, of BLOB_SIZE bytes.
void Summarize(IqelInput* input, IqelOutput* output) {
  ComPtr<IqelWriteData> items;
  input->GetParamData("ITEMS", items.Receive());
  ComPtr<IqelWriteData> result;
  output->GetNestedData("RESULT", result.Receive());
  // The exception is turned into error text by qelLibEntry, like any other failure below.
  if (!items || !result) throw std::runtime_error("ITEMS and RESULT are needed");
  VarData blob_size;
  input->GetParamValueByName("BLOB_SIZE", blob_size.Out());
  bool first = true;
  for (items->First(); items->GetEof() == kLongFalse; items->Next()) {
    ComPtr<IqelString> name;
    items->GetFieldAsString("NAME", name.Receive());
    ComPtr<IqelData> parts;
    items->GetNestedData("PARTS", parts.Receive());
    // The quantity is converted before multiplying, so 3 at 2.5 gives 7.5.
    const double total =
        static_cast<double>(FieldOf(items.Get(), "QTD").AsInt64()) * FieldOf(items.Get(), "PRICE").AsDouble();
    result->Append();
    result->SetFieldValueByName("NAME", VarData(ToStdString(name.Get())).In());
    result->SetFieldValueByName("TOTAL", VarData(total).In());
    result->SetFieldValueByName("NOTE_LENGTH",
                                VarData(StreamLength(FieldOf(items.Get(), "NOTE"))).In());
    result->SetFieldValueByName("PARTS", VarData(RowCount(parts.Get())).In());
    // An empty ITEMS never gets here, so it yields neither rows nor a stream.
    if (first) {
      // This reference ends with the block, before Post, so whoever reads the bytes later needs a
      // reference of its own.
      const ComPtr<IOleStream> pattern(new PatternStream(static_cast<uint64_t>(blob_size.AsInt64())));
      result->SetFieldValueByName("BLOB", VarData::Interface(pattern.Get()).In());
      first = false;
    }
    result->Post();
  }
}

// Joins ITEMS with PRICES on CODE and hands the join back as a result.
void JoinPrices(IqelInput* input, IqelOutput* output) {
  ComPtr<IqelWriteData> items;
  input->GetParamData("ITEMS", items.Receive());
  ComPtr<IqelWriteData> prices;
  input->GetParamData("PRICES", prices.Receive());
  const char* keys[] = {"CODE"};
  ComPtr<IqelWriteData> joined;
  // The 0 is the index of the last key, not a count: keys holds one name.
  items->MergeJoin(prices.Get(), keys, 0, false, joined.Receive());
  output->AddResult(joined.Get());
}

// Reads a field the parameter does not have: the system's failure comes back as text.
void ReadMissing(IqelInput* input) {
  ComPtr<IqelWriteData> items;
  input->GetParamData("ITEMS", items.Receive());
  FieldOf(items.Get(), "MISSING");
}

// The text is cut to fit kLibErrorTextLimit with its closing zero. Passing it through "%s" keeps
// percent signs in a message from being read as formats, and a null buffer is simply skipped.
void Fail(const char* text, char* error_text) {
  if (!error_text) return;
  std::snprintf(error_text, kLibErrorTextLimit, "%s", text);
}

// Picks the method by exact name. Only "fail" and an unknown name return a failure from here; the
// other methods report theirs by throwing, and a normal return counts as success.
int32_t Run(const std::string& method, IqelInput* input, IqelOutput* output,
            IqelDataPool* data_pool, char* error_text) {
  if (method == "echo") {
    Echo(input, output);
  } else if (method == "describe") {
    Describe(input, output, data_pool);
  } else if (method == "summarize") {
    Summarize(input, output);
  } else if (method == "join_prices") {
    JoinPrices(input, output);
  } else if (method == "read_missing") {
    ReadMissing(input);
  } else if (method == "raise_through_output") {
    output->RaiseError(0, TextOf(&IqelInput::GetMethodName, input).c_str());
  } else if (method == "fail") {
    // Reports failure by hand, without an exception: the text is written first and the failed
    // result returned after it.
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

// The C linkage keeps the name unmangled, so that dlsym can find it. Nothing thrown may cross into
// the caller, so both handlers turn an exception into error text and fall through to the failed
// result; the conversion of the method name sits inside the try for the same reason.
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
