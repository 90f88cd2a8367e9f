// The event manager of a worker talking to a serving coordination server over the real
// coordination pipe, with listeners in a real database: registration, the event names a
// worker caches per registry version, triggering by the call's arguments (asked for by
// the server when the call names others), and the handler table.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "datapool/data_pool_fixture.h"
#include "datapool/event_store.h"
#include "recordset/recordset_fixtures.h"
#include "server/events/event_controller.h"
#include "server/events/event_manager.h"
#include "server/pipeline/input.h"

namespace qel::test {
namespace {

constexpr TGUID kDeskHandler{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

// What the handlers of a test saw: one entry per call, the event data.
struct HandlerCalls {
  std::vector<std::string> seen;
  TEventManager* manager = nullptr;  // set for the handler that removes itself
};

void NoteCall(void* object, const char*, IqelDataPool*, IqelOutput*, IqelInput*, IUnknown*,
              const char* event_data) {
  static_cast<HandlerCalls*>(object)->seen.emplace_back(TextArg(event_data));
}

void NoteAndLeave(void* object, const char* name, IqelDataPool* pool, IqelOutput* output,
                  IqelInput* input, IUnknown* values, const char* event_data) {
  NoteCall(object, name, pool, output, input, values, event_data);
  auto* calls = static_cast<HandlerCalls*>(object);
  calls->manager->RemoveHandler(kDeskHandler, {&NoteAndLeave, object}, 0);
}

class EventManagerTest : public DataPoolTest {
 protected:
  void SetUp() override {
    DataPoolTest::SetUp();
    instance_ = "EVMGRTEST" + std::to_string(::getpid()) + "_";
    auto factory = [](const std::string& alias, IqelDataPool* pool) -> TEventStorePtr {
      return std::make_shared<TqelEventSerializationProvider>(alias, pool);
    };
    serving_ = std::make_unique<TEventManagerCoordServer>(instance_, true, factory);
    ASSERT_EQ(serving_->GetThreadIdText(), "0");
    master_ = std::make_unique<TEventManager>(serving_.get(), "");
    client_ = std::make_unique<TEventManagerCoordServer>(instance_, false, nullptr);
    worker_ = std::make_unique<TEventManager>(client_.get(), "0");
  }
  void TearDown() override {
    worker_.reset();
    client_.reset();
    master_.reset();
    serving_.reset();
    DataPoolTest::TearDown();
  }

  // Registers, through the manager, a listener of "shop.customers.add" for the city.
  void Watch(TEventManager& manager, const std::string& city, const std::string& note) {
    TqelEventSerializationProvider store(alias_a_, nullptr);
    store.StartTransaction();
    manager.RegisterEvent(store, nullptr, 1, false, Variant::Null(), note, kDeskHandler,
                          {Variant(city)}, {"ID"}, {"CITY"}, "shop.customers.add");
    store.Commit();
  }

  // Triggers "shop.customers.add" for a call with an auto-increment ID and a CITY.
  bool Trigger(TEventManager& manager, const std::string& city) {
    auto params = testing::MakeRecordset({{"ID", '+', 8}, {"CITY", 'A', 40}}, "shop.customers.add");
    params->Append();
    params->WriteField(0, Variant(7));
    params->WriteField(1, Variant(city));
    params->Post();
    const ComPtr<TqelInput> input =
        TqelInput::Create(3, *params, "", nullptr, "shop.customers.add", nullptr, nullptr);
    TqelEventSerializationProvider store(alias_a_, nullptr);
    store.StartTransaction();
    bool fired = false, has_events = false;
    manager.TriggerEvent(store, 3, nullptr, nullptr, *input, "shop.customers.add", fired, has_events);
    store.Commit();
    EXPECT_TRUE(has_events);
    return fired;
  }

  std::string instance_;
  std::unique_ptr<TEventManagerCoordServer> serving_;
  std::unique_ptr<TEventManager> master_;
  std::unique_ptr<TEventManagerCoordServer> client_;
  std::unique_ptr<TEventManager> worker_;
};

TEST_F(EventManagerTest, AWorkerRegistersOverThePipeAndItsCallsFireTheMatchingHandlers) {
  HandlerCalls calls;
  worker_->AddHandler(kDeskHandler, {&NoteCall, &calls}, 0);
  Watch(*worker_, "Lisboa", "lisbon desk");
  Watch(*worker_, "Lisboa", "lisbon desk");
  EXPECT_EQ(ScalarA("select count(*) from qelsys_event"), "1");

  EXPECT_TRUE(worker_->HasListeners(alias_a_, "SHOP.CUSTOMERS.ADD", master_->GetNamesVersion()));
  EXPECT_TRUE(Trigger(*worker_, "Lisboa"));
  EXPECT_FALSE(Trigger(*worker_, "Porto"));
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"lisbon desk"}));
  // The master's own requests reach the same registry without the pipe.
  EXPECT_TRUE(master_->HasListeners(alias_a_, "shop.customers.add", 0));
  EXPECT_TRUE(Trigger(*master_, "Lisboa"));  // no handler installed there: nothing called
  EXPECT_EQ(calls.seen.size(), 1u);
}

TEST_F(EventManagerTest, AWorkerFetchesTheEventNamesAgainOnlyForANewVersion) {
  const int32_t before = master_->GetNamesVersion();
  EXPECT_FALSE(worker_->HasListeners(alias_a_, "shop.customers.add", before));
  Watch(*master_, "Porto", "porto desk");
  const int32_t after = master_->GetNamesVersion();
  EXPECT_GT(after, before);
  // The same version answers from what was fetched.
  EXPECT_FALSE(worker_->HasListeners(alias_a_, "shop.customers.add", before));
  EXPECT_TRUE(worker_->HasListeners(alias_a_, "shop.customers.add", after));
  // Another data source has names of its own.
  EXPECT_FALSE(worker_->HasListeners(alias_b_, "shop.customers.add", after));
}

TEST_F(EventManagerTest, HandlersAreKeptOnceAndMayRemoveThemselvesWhileCalled) {
  HandlerCalls calls;
  calls.manager = worker_.get();
  worker_->AddHandler(kDeskHandler, {&NoteAndLeave, &calls}, 0);
  worker_->AddHandler(kDeskHandler, {&NoteAndLeave, &calls}, 0);
  EXPECT_EQ(worker_->HandlerCount(kDeskHandler), 1u);
  Watch(*worker_, "Lisboa", "once");
  EXPECT_TRUE(Trigger(*worker_, "Lisboa"));
  EXPECT_EQ(worker_->HandlerCount(kDeskHandler), 0u);
  EXPECT_TRUE(Trigger(*worker_, "Lisboa"));  // the listener is stored, its handler gone
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"once"}));
}

TEST(EventControllerNames, TheDataSourceComesFromTheNameTheCallOrTheLibrary) {
  struct Case {
    std::string name, default_alias, data_source, event;
  };
  const std::vector<Case> cases = {
      {"SALES:orders.customers.update", "main", "SALES", "orders.customers.update"},
      {"orders.customers.update", "main", "main", "orders.customers.update"},
      {"orders.customers.update", "", "orders", "orders.customers.update"},
      {"plain", "", "", "plain"},
  };
  for (const Case& c : cases) {
    const auto [data_source, event] = TqelEventController::ParseEventName(c.name, c.default_alias);
    EXPECT_EQ(data_source, c.data_source) << c.name;
    EXPECT_EQ(event, c.event) << c.name;
  }
}

}  // namespace
}  // namespace qel::test
