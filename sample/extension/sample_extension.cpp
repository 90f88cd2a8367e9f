// The sample's extension library: native methods of the library "sample" that the broker
// runs through qelLibEntry when no script implements them (sample.native.*, sample.events.*
// and the library's start-up method). It is built from the system's headers alone and
// never lets an exception out of its entry.
//
// Events: every broker process runs "sample.module.initialize" when it starts, which
// installs the handler below under the sample's handler class; "sample.events.watch"
// stores a listener for the customers added in a city, so that whichever process runs
// such an add calls the handler, which notes the new customer in CUSTOMER_EVENTS within
// the add's own transaction.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "contract/lib_entry.h"

namespace {

using namespace qel;

constexpr int64_t kMaxCount = 10000;

// The sample's handler class: listeners name it, the handler is installed under it.
constexpr TGUID kCustomerWatch{
    0x5A3E2C10, 0x7B41, 0x4D8E, {0x9F, 0x06, 0x3C, 0x21, 0x88, 0x5D, 0xE4, 0x17}};
constexpr const char* kCustomerAdded = "sample.customers.add";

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

// Adds AMOUNT to the counter NAME of the data source's key/value store and answers its
// total, inside the call's transaction (a read has opened it on the call's connection)
// and holding the sample's named lock: the store may meet its table for the first time
// there, and must make it where the lock and every later call see it.
int32_t Tally(IqelInput* input, IqelOutput* output, IqelDataPool* pool, char* error_text) {
  if (pool == nullptr) {
    Fail("The broker offers no data context", error_text);
    return kLibResultFailed;
  }
  VarData name, amount;
  input->GetParamValueByName("NAME", name.Out());
  input->GetParamValueByName("AMOUNT", amount.Out());
  const std::string key = name.AsString();
  if (key.empty() || amount.IsNull() || amount.IsEmpty()) {
    Fail("NAME and AMOUNT are needed", error_text);
    return kLibResultFailed;
  }
  const int64_t step = amount.AsInt64();
  if (step < -kMaxCount || step > kMaxCount) {
    Fail("AMOUNT must be between " + std::to_string(-kMaxCount) + " and " +
             std::to_string(kMaxCount) + ", not " + std::to_string(step),
         error_text);
    return kLibResultFailed;
  }
  ComPtr<IqelData> data;
  pool->CreateData("", data.Receive());
  const ComPtr<IqelCommand> command = QueryAs<IqelCommand>(data.Get(), IID_IqelCommand);
  if (!command) {
    Fail("The broker offers no command on the data source", error_text);
    return kLibResultFailed;
  }
  command->Execute("select count(*) as CUSTOMERS from CUSTOMERS");
  ComPtr<IUnknown> lock_object, store_object;
  pool->Mutex("sample.native.tally", lock_object.Receive());
  pool->KeyValue("", store_object.Receive());
  const ComPtr<IqelNamedLock> lock = QueryAs<IqelNamedLock>(lock_object.Get(), IID_IqelNamedLock);
  const ComPtr<IqelKeyValueStore> store =
      QueryAs<IqelKeyValueStore>(store_object.Get(), IID_IqelKeyValueStore);
  if (!lock || !store) {
    Fail("The broker offers no named lock or key/value store", error_text);
    return kLibResultFailed;
  }
  lock->Lock();
  int32_t total = 0;
  try {
    // A missing counter comes back locked, for this call to start it.
    if (store->Increment("sample.tally", key.c_str(), &total, static_cast<int32_t>(step))) {
      total = static_cast<int32_t>(step);
      store->SetInteger("sample.tally", key.c_str(), total, 0);
    }
  } catch (...) {
    lock->Unlock();
    throw;
  }
  lock->Unlock();
  output->SetFieldValueByName("NAME", name.In());
  output->SetFieldValueByName("TOTAL", VarData(total).In());
  output->Post();
  return kLibResultOk;
}

// A value of the fired event's return values (the new customer's ID), or null.
VarData ReturnValue(IUnknown* return_values, const char* name) {
  VarData value = VarData::Null();
  if (return_values == nullptr) return value;
  IqelVariantTagBag* bag = nullptr;
  if (return_values->QueryInterface(IID_IqelVariantTagBag, reinterpret_cast<void**>(&bag)) != S_OK ||
      bag == nullptr)
    return value;
  bag->GetValue(name, value.Out());
  bag->Release();
  return value;
}

// Called by the broker for each stored listener that an add in its city matched.
void OnCustomerAdded(void*, const char*, IqelDataPool* pool, IqelOutput*, IqelInput* input,
                     IUnknown* return_values, const char* event_data) {
  if (pool == nullptr) return;
  IqelData* data = nullptr;
  pool->CreateData("", &data);
  if (data == nullptr) return;
  IqelCommand* command = nullptr;
  data->QueryInterface(IID_IqelCommand, reinterpret_cast<void**>(&command));
  data->Release();
  if (command == nullptr) return;
  VarData city;
  if (input != nullptr) input->GetParamValueByName("CITY", city.Out());
  command->SetParam("CUSTOMER_ID", ReturnValue(return_values, "ID").In());
  command->SetParam("CITY", city.In());
  command->SetParam("NOTE", VarData(event_data).In());
  command->SetParam("PROCESS_ID", VarData(static_cast<int32_t>(::getpid())).In());
  try {
    command->Execute(
        "insert into CUSTOMER_EVENTS (CUSTOMER_ID, CITY, NOTE, PROCESS_ID) "
        "values (:CUSTOMER_ID, :CITY, :NOTE, :PROCESS_ID)");
  } catch (...) {
    command->Release();
    throw;  // the add fails with it: nothing is added unnoticed
  }
  command->Release();
}

IqelEventManager* EventsOf(IqelInput* input) {
  IqelEventManager* events = nullptr;
  if (input != nullptr) input->GetEventManager(&events);
  return events;
}

int32_t InstallHandler(IqelInput* input, char* error_text) {
  IqelEventManager* events = EventsOf(input);
  if (events == nullptr) {
    Fail("The broker offers no event manager", error_text);
    return kLibResultFailed;
  }
  events->AddHandler(kCustomerWatch, TqelEventHandler{&OnCustomerAdded, nullptr});
  events->Release();
  return kLibResultOk;
}

// CITY: the city to hear about; NOTE: the text the handler notes with each customer.
int32_t Watch(IqelInput* input, IqelOutput* output, char* error_text) {
  VarData city, note;
  input->GetParamValueByName("CITY", city.Out());
  input->GetParamValueByName("NOTE", note.Out());
  if (city.AsString().empty()) {
    Fail("CITY names the city to watch", error_text);
    return kLibResultFailed;
  }
  IqelEventManager* events = EventsOf(input);
  if (events == nullptr) {
    Fail("The broker offers no event manager", error_text);
    return kLibResultFailed;
  }
  const char* arg_names[] = {"CITY"};
  const char* ret_names[] = {"ID"};
  try {
    events->RegisterEvent(kCustomerAdded, arg_names, 0, ret_names, 0, city.In(), 0, kCustomerWatch,
                          note.AsString().c_str(), false);
  } catch (...) {
    events->Release();
    throw;
  }
  events->Release();
  output->SetFieldValueByName("CITY", city.In());
  output->SetFieldValueByName("NOTE", note.In());
  output->Post();
  return kLibResultOk;
}

}  // namespace

extern "C" int32_t qelLibEntry(const char* method_name, qel::IqelInput* input,
                               qel::IqelOutput* output, qel::IqelDataPool* pool, char* error_text) {
  try {
    const std::string method(qel::TextArg(method_name));
    if (method == "native.numbers") return Numbers(input, output, error_text);
    if (method == "native.tally") return Tally(input, output, pool, error_text);
    if (method == "module.initialize") return InstallHandler(input, error_text);
    if (method == "events.watch") return Watch(input, output, error_text);
    Fail("The sample library has no method " + method, error_text);
  } catch (const std::exception& e) {
    Fail(e.what(), error_text);
  } catch (...) {
    Fail("unknown failure", error_text);
  }
  return qel::kLibResultFailed;
}
