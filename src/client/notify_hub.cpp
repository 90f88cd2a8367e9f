/*
 * Turns client calls that change data into JSON notices and hands each notice to the subscribers
 * of its topic. The path starts in the lambda that the process-wide hub registers as change
 * notifier: ChangeNotice builds the text, then MessagePublished parses it back and calls the
 * subscribers. The topic table and the id counter are shared under one mutex, which is released
 * before a subscriber runs. Client calls are heard only after the first NotifyHub call, since that
 * call registers the notifier.
 */
#include "client/notify_hub.h"

#include <exception>

#include "foundation/ansi_case.h"
#include "foundation/com_string.h"
#include "foundation/json.h"
#include "platform/debug_output.h"
#include "recordset/variant_convert.h"
#include "wire/client_recordset.h"

namespace qel {
namespace {

void AppendKeyValue(std::string& out, const Variant& value) {
  if (value.IsInteger()) {
    out += std::to_string(value.AsInt64());
  } else {
    out += "\"" + EscapeJSONString(VarToText(value)) + "\"";
  }
}

// A key of several values is never blank, even if each of them is null; only an empty list or a
// lone empty, null or zero-length value is.
bool IsBlankKey(const std::vector<Variant>& values) {
  if (values.empty()) return true;
  if (values.size() > 1) return false;
  const Variant& value = values.front();
  return value.IsEmpty() || value.IsNull() || (value.IsString() && value.AsString().empty());
}

}  // namespace

uint8_t ChangeKindOf(uint8_t interface_type) {
  switch (interface_type) {
    case 1:
      return change_kind::kCreate;
    case 2:
      return change_kind::kUpdate;
    case 3:
      return change_kind::kDelete;
    case 17:
      return change_kind::kOther;
    default:
      return change_kind::kNone;
  }
}

std::string ChangeNotice(uint8_t interface_type, const std::string& key_name,
                         const std::vector<Variant>& key_values) {
  const uint8_t kind = ChangeKindOf(interface_type);
  if (kind == change_kind::kNone) return {};
  std::string out = "{\"operation\":" + std::to_string(interface_type) +
                    ",\"type\":" + std::to_string(kind);
  // Type 1 with key name id and the integer 42 gives
  // {"operation":1,"type":1,"keyValue":42,"keyName":"ID"}; the values 7 and "A" would be written
  // as [ 7,"A"].
  if (!IsBlankKey(key_values)) {
    out += ",\"keyValue\":";
    if (key_values.size() == 1) {
      AppendKeyValue(out, key_values.front());
    } else {
      out += "[ ";
      for (size_t i = 0; i < key_values.size(); ++i) {
        if (i > 0) out += ",";
        AppendKeyValue(out, key_values[i]);
      }
      out += "]";
    }
    out += ",\"keyName\":\"" + EscapeJSONString(AnsiUpperCase(key_name)) + "\"";
  }
  return out + "}";
}

HRESULT TqelNotifyHub::DoQueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IqelNotifyHub) {
    *object = static_cast<IqelNotifyHub*>(this);
    AddRef();
    return S_OK;
  }
  return TCOMObject::DoQueryInterface(iid, object);
}

int32_t TqelNotifyHub::Subscribe(const std::string& topic, TSubscriber subscriber) {
  const std::lock_guard lock(mutex_);
  const int32_t id = ++next_id_;
  // Stored under the capitals, the form MessagePublished looks up, so Orders and ORDERS share one
  // list.
  topics_[AnsiUpperCase(topic)].push_back({id, std::move(subscriber)});
  return id;
}

void TqelNotifyHub::Unsubscribe(int32_t id) {
  const std::lock_guard lock(mutex_);
  for (auto topic = topics_.begin(); topic != topics_.end(); ++topic) {
    auto& entries = topic->second;
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
      if (entry->id != id) continue;
      entries.erase(entry);
      // This erase invalidates the topic iterator, so the return has to follow at once. Ids are
      // unique across topics, so nothing is left to look for.
      if (entries.empty()) topics_.erase(topic);
      return;
    }
  }
}

void TqelNotifyHub::MessagePublished(const char* topic, int32_t /*reserved*/, IString* message) {
  const std::string name = topic == nullptr ? std::string() : std::string(topic);
  std::vector<TEntry> subscribers;
  {
    const std::lock_guard lock(mutex_);
    const auto found = topics_.find(AnsiUpperCase(name));
    if (found == topics_.end() || found->second.empty()) return;
    subscribers = found->second;
  }
  try {
    const std::unique_ptr<TJSONbase> notice = ParseJSON(IStringToStr(message));
    Variant key_value;
    // A notice without a type is delivered as kind 0, which is kUpdate.
    uint8_t kind = 0;
    if (notice) {
      if (const TJSONbase* key = notice->GetChild("keyValue")) {
        if (key->GetKind() == TJSONKind::kList) {
          std::vector<Variant> items;
          for (int32_t i = 0; i < key->GetCount(); ++i) items.push_back(key->GetItem(i)->GetValue());
          key_value = Variant::Array(std::move(items));
        } else {
          key_value = key->GetValue();
        }
      }
      if (const TJSONbase* type = notice->GetChild("type"))
        kind = static_cast<uint8_t>(VarToInteger(type->GetValue()));
    }
    for (const TEntry& entry : subscribers) {
      // Caught per subscriber, so one that throws does not keep the notice from those after it.
      try {
        entry.subscriber(name, key_value, kind);
      } catch (...) {
      }
    }
  } catch (const std::exception& e) {
    platform::OutputDebugText(std::string("qelclient.TqelNotifyHub.MessagePublished:") + e.what());
  }
}

namespace {

// Holds the process's hub and, for as long as it lives, its place as the receiver of the
// client call object's changes.
struct TProcessNotifyHub {
  TProcessNotifyHub() : hub(TCOMObject::Create<TqelNotifyHub>(nullptr)) {
    TqelNotifyHub* target = hub.Get();
    // The lambda holds a bare pointer and no reference, so it must not be called after the hub is
    // gone; the destructor clears the notifier before the hub member is released.
    SetClientChangeNotifier([target](const std::string& interface_name, const std::string& key_field,
                                     const std::vector<Variant>& key_values, uint8_t interface_type) {
      const std::string notice = ChangeNotice(interface_type, key_field, key_values);
      if (notice.empty()) return;
      target->MessagePublished(interface_name.c_str(), 0, StrToIString(notice).Get());
    });
  }
  ~TProcessNotifyHub() { SetClientChangeNotifier({}); }

  ComPtr<TqelNotifyHub> hub;
};

}  // namespace

TqelNotifyHub& NotifyHub() {
  // A function-local static is built once even if several threads make the first call together.
  static TProcessNotifyHub process_hub;
  return *process_hub.hub;
}

}  // namespace qel
