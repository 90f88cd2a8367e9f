// The notify hub: change notices of the client call object, delivered to whoever
// subscribed to the changed interface. A create, update or delete call made from this
// process is turned into a JSON notice naming the key it touched, published under the
// method's interface name, and every subscriber of that topic is told the key value and
// the kind of change.
//
// Subscribers are called on the publishing thread, outside the hub's lock and from a copy
// of the topic's list, so a subscriber may publish, subscribe or unsubscribe itself
// without dead-locking the hub; one that was removed while a notice was on its way may
// still receive that notice.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/com_object.h"
#include "foundation/variant.h"

namespace qel {

inline constexpr TGUID IID_IqelNotifyHub{
    0x50180B0F, 0x4A2B, 0x4914, {0xAC, 0xAE, 0xC6, 0xA0, 0xE6, 0xDF, 0x56, 0x49}};

// The hub's one operation, its slot after the three of IUnknown.
class IqelNotifyHub : public IUnknown {
 public:
  // The integer is not used; the message is a change notice.
  virtual void MessagePublished(const char* topic, int32_t reserved, IString* message) = 0;

 protected:
  ~IqelNotifyHub() = default;
};

// Change kinds of a notice, by the interface type of the call that made it.
namespace change_kind {
inline constexpr uint8_t kUpdate = 0;
inline constexpr uint8_t kCreate = 1;
inline constexpr uint8_t kDelete = 2;
inline constexpr uint8_t kNone = 3;
inline constexpr uint8_t kOther = 4;
}  // namespace change_kind

// 1 (create) gives kCreate, 2 (update) kUpdate, 3 (delete) kDelete, 17 kOther, anything
// else kNone.
uint8_t ChangeKindOf(uint8_t interface_type);

// {"operation":<type>,"type":<kind>,"keyValue":<value>,"keyName":"<NAME>"}; keyValue and
// keyName are left out for an empty or null key value; empty for a type that makes no
// notice. Integers are written bare, other values quoted, several values as a list.
std::string ChangeNotice(uint8_t interface_type, const std::string& key_name,
                         const std::vector<Variant>& key_values);

class TqelNotifyHub : public TCOMObject, public IqelNotifyHub {
 public:
  using TSubscriber =
      std::function<void(const std::string& topic, const Variant& key_value, uint8_t change_kind)>;

  QEL_COM_OBJECT_IUNKNOWN

  // Adds a subscriber of the topic (matched without case); answers its id.
  int32_t Subscribe(const std::string& topic, TSubscriber subscriber);
  void Unsubscribe(int32_t id);

  // Tells every subscriber of the topic the notice's key value and kind. Never raises:
  // a failing subscriber is skipped, a notice that does not parse is written to the
  // debugger output as "qelclient.TqelNotifyHub.MessagePublished:" and its error.
  void MessagePublished(const char* topic, int32_t reserved, IString* message) override;

 protected:
  explicit TqelNotifyHub(IUnknown* controller) : TCOMObject(controller) {}
  HRESULT DoQueryInterface(const TGUID& iid, void** object) override;

 private:
  friend class TCOMObject;

  struct TEntry {
    int32_t id;
    TSubscriber subscriber;
  };

  std::mutex mutex_;
  std::map<std::string, std::vector<TEntry>> topics_;  // by topic in capitals
  int32_t next_id_ = 0;
};

// The process's hub, made at first use, which from then on hears of every change made
// by a client call of this process.
TqelNotifyHub& NotifyHub();

}  // namespace qel
