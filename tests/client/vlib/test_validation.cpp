// A validation component library for the tests, built from the system's headers alone.
// Its functions:
//   accept   every value is valid;
//   note     refuses a value that contains "bad", saying so;
//   silent   refuses every value without a message;
//   echo     refuses every value; the message tells what the call received:
//            "<function>|<field name>|<size>|<type>|<value>".
#include <atomic>
#include <string>

#include "client/field_validation.h"

namespace {

class TestValidation final : public qel::IqelValidation {
 public:
  qel::HRESULT QueryInterface(const qel::TGUID& iid, void** object) override {
    if (iid == qel::IID_IUnknown || iid == qel::IID_IqelValidation) {
      *object = static_cast<qel::IqelValidation*>(this);
      AddRef();
      return qel::S_OK;
    }
    *object = nullptr;
    return qel::E_NOINTERFACE;
  }
  int32_t AddRef() override { return ++count_; }
  int32_t Release() override {
    const int32_t left = --count_;
    if (left == 0) delete this;
    return left;
  }

  bool Validate(const char* function, qel::TValidationFieldRecord* field, qel::IString* message,
                const char* value) override {
    const std::string name = function == nullptr ? "" : function;
    const std::string text = value == nullptr ? "" : value;
    if (name == "accept") return true;
    if (name == "note") {
      if (text.find("bad") == std::string::npos) return true;
      message->SetChars(("NOTE may not say " + text).c_str());
      return false;
    }
    if (name == "echo") {
      const std::string said = name + "|" + field->name + "|" + std::to_string(field->size) + "|" +
                               std::string(1, field->type) + "|" + text;
      message->SetChars(said.c_str());
      return false;
    }
    return false;
  }

 private:
  ~TestValidation() = default;
  std::atomic<int32_t> count_{0};
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void COMCreateObjectFromFile(
    const char* /*file*/, qel::TGUID class_id, qel::TGUID iid, void** object) {
  *object = nullptr;
  if (!(class_id == qel::IID_IqelValidation)) return;
  auto* validation = new TestValidation();
  validation->AddRef();
  validation->QueryInterface(iid, object);
  validation->Release();
}
