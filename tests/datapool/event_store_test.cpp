// The event store and the event coordination server on a real database: the tables made
// by the first registration, one row per listener however often (and however many at
// once) it is saved, keys that hold "|" kept apart, over-long keys refused, a borrowed
// pool's transaction left to its owner, and the signatures of any data source loaded
// again by a new coordination server.
#include <chrono>
#include <future>
#include <vector>

#include "datapool/data_pool_fixture.h"
#include "datapool/event_store.h"
#include "server/events/event_coord_server.h"
#include "server/events/event_keys.h"
#include "recordset/variant_convert.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

// Tests reach the tables by two routes: straight through a store inside a transaction, or through
// a coordination server that receives a tag bag and writes its answer into the same bag. Counts
// are then read with ScalarA, apart from the store under test, so they show what was really
// committed. A listener row refers to the id that SaveArgNames returns for an event and its
// argument names, so that call comes before SaveEvent.
class EventStoreTest : public DataPoolTest {
 protected:
  std::shared_ptr<TqelEventSerializationProvider> OwnStore(const std::string& alias) {
    return std::make_shared<TqelEventSerializationProvider>(alias, nullptr);
  }
  // Runs the action in a transaction of a store of its own.
  template <typename Action>
  void InTransaction(const std::string& alias, Action action) {
    // An action that throws skips the Commit, so callers catch expected refusals inside the
    // action.
    auto store = OwnStore(alias);
    store->StartTransaction();
    action(*store);
    store->Commit();
  }
  std::string Listeners() { return ScalarA("select count(*) from qelsys_event"); }
  // Gives one text per listener, as handler/event data/returned names/flag: "{G}/watch/ID,/F" is a
  // listener that is not auto-reset. Callers run it between StartTransaction and Commit.
  std::vector<std::string> Guids(IEventSerializationProvider& store, const std::string& keys,
                                 int32_t args_key) {
    std::vector<std::string> found;
    store.LoadEventsByKeys(0, keys, args_key, [&](const TEventListenerRow& row) {
      found.push_back(row.handler_guid + "/" + row.event_data + "/" + row.ret_names +
                      (row.auto_reset ? "/T" : "/F"));
    });
    return found;
  }
  TEventManagerCoordServer::TStoreFactory Factory() {
    return [](const std::string& alias, IqelDataPool* pool) -> TEventStorePtr {
      return std::make_shared<TqelEventSerializationProvider>(alias, pool);
    };
  }
  // Builds a registration as the server reads it: count, the argument names as nm_0, nm_1 and so
  // on, and each value under its argument's own name. For CODE = 7 that is count 1, nm_0 = CODE
  // and CODE = 7. An argument must not share a name with a fixed tag such as "name" or "count".
  static TqelVariantTagBag RegisterBag(const std::string& alias, const std::string& event,
                                       const std::vector<std::pair<std::string, Variant>>& args) {
    TqelVariantTagBag bag;
    bag.SetValue("datasource", Variant(alias));
    bag.SetValue("action", Variant(std::string("register")));
    bag.SetValue("name", Variant(event));
    bag.SetValue("count", Variant(static_cast<int32_t>(args.size())));
    for (size_t i = 0; i < args.size(); ++i) {
      bag.SetValue("nm_" + std::to_string(i), Variant(args[i].first));
      bag.SetValue(args[i].first, args[i].second);
    }
    return bag;
  }
};

TEST_F(EventStoreTest, SavingTheSameListenerTwiceLeavesOneRow) {
  int32_t id = 0;
  InTransaction(alias_a_, [&](IEventSerializationProvider& store) {
    id = store.SaveArgNames("sample.customers.add", "CITY,");
    store.SaveEvent(0, id, false, Variant::Null(), "ID,", "watch", "{G}", "Lisboa|");
    // The repeat within one transaction and the one in the next transaction must both find the
    // first row.
    store.SaveEvent(0, id, false, Variant::Null(), "ID,", "watch", "{G}", "Lisboa|");
  });
  InTransaction(alias_a_, [&](IEventSerializationProvider& store) {
    store.SaveEvent(0, id, false, Variant::Null(), "ID,", "watch", "{G}", "Lisboa|");
    // Same handler and keys, but other event data, returned names and flag: this is a second
    // listener, hence two rows.
    store.SaveEvent(0, id, true, Variant::Null(), "", "other", "{G}", "Lisboa|");
  });
  EXPECT_EQ(Listeners(), "2");
  // The unique index is what keeps rows single when several connections save at once.
  EXPECT_EQ(ScalarA("select count(*) from rdb$indices where rdb$index_name = 'QELSYS_EVENT_LISTENER'"
                    " and rdb$unique_flag = 1"),
            "1");
  // The event name is stored in upper case although it was registered in lower case.
  EXPECT_EQ(ScalarA("select EventName || '=' || ArgNames from qelsys_event_args"),
            "SAMPLE.CUSTOMERS.ADD=CITY,");
  auto store = OwnStore(alias_a_);
  store->StartTransaction();
  EXPECT_EQ(Guids(*store, "Lisboa|", id),
            (std::vector<std::string>{"{G}/watch/ID,/F", "{G}/other//T"}));
  EXPECT_TRUE(Guids(*store, "Porto|", id).empty());
  store->Commit();
}

TEST_F(EventStoreTest, ListenersSavedAtOnceFromSeveralConnectionsAreOneRow) {
  SetDataPoolMaxDB(6);
  int32_t id = 0;
  // Committed before the threads start, so that every saver's own connection can see the id.
  InTransaction(alias_a_, [&](IEventSerializationProvider& store) {
    id = store.SaveArgNames("orders.place", "CODE,");
  });
  std::vector<std::future<void>> savers;
  for (int t = 0; t < 4; ++t) {
    // The lambda borrows id and the fixture by reference; both outlive the threads because the
    // futures are waited for in this function.
    savers.push_back(std::async(std::launch::async, [&] {
      for (int i = 0; i < 3; ++i) {
        InTransaction(alias_a_, [&](IEventSerializationProvider& store) {
          store.SaveEvent(0, id, false, Variant::Null(), "", "same", "{G}", "7|");
        });
      }
    }));
  }
  for (auto& saver : savers) {
    ASSERT_EQ(saver.wait_for(120s), std::future_status::ready);
    // get() rethrows what a saver threw, so a key violation that leaked out of SaveEvent would
    // show here.
    EXPECT_NO_THROW(saver.get());
  }
  SetDataPoolMaxDB(0);
  // Four savers with three saves each make 12 attempts and one row.
  EXPECT_EQ(Listeners(), "1");
}

TEST_F(EventStoreTest, KeysOfTheWholeStoredLengthMatchAndLongerOnesAreRefused) {
  const std::string longest(kMaxEventKeysLength, 'k');
  const std::string longer(kMaxEventKeysLength + 50, 'k');
  InTransaction(alias_a_, [&](IEventSerializationProvider& store) {
    const int32_t id = store.SaveArgNames("e", "A,");
    store.SaveEvent(0, id, false, Variant::Null(), "", "whole", "{G}", longest);
    // The refusal must leave the transaction usable: the reads below and the commit still work in
    // it.
    EXPECT_THROW(store.SaveEvent(0, id, false, Variant::Null(), "", "cut", "{G}", longer),
                 EEventStoreError);
    EXPECT_EQ(Guids(store, longest, id).size(), 1u);
    // A longer text was never stored, so it matches nothing, not even its first 750.
    EXPECT_TRUE(Guids(store, longer, id).empty());
  });
  EXPECT_EQ(Listeners(), "1");
}

TEST_F(EventStoreTest, DeletionsTakeOnlyTheirRows) {
  InTransaction(alias_a_, [&](IEventSerializationProvider& store) {
    const int32_t id = store.SaveArgNames("e", "A,");
    store.SaveEvent(0, id, true, Variant::Null(), "", "auto", "{G}", "1|");
    store.SaveEvent(0, id, false, Variant::Null(), "", "kept", "{G}", "1|");
    store.SaveEvent(0, id, false, Variant::Null(), "", "handler", "{H}", "2|");
    // Both "auto" and "kept" have the keys "1|"; only the auto-reset one may go.
    store.DeleteAutoResetByKeys(0, id, "1|");
    // Matches on handler and event data, whatever the keys: this row's are "2|".
    store.DeleteHandler(0, "{H}", "handler");
    EXPECT_EQ(Guids(store, "1|", id), (std::vector<std::string>{"{G}/kept//F"}));
  });
  EXPECT_EQ(Listeners(), "1");
}

TEST_F(EventStoreTest, AStoreOverABorrowedPoolLeavesTheTransactionToItsOwner) {
  ComPtr<IqelDataPool> pool = TqelDataPool::Create(nullptr, nullptr, 0);
  pool->SetDefaultAlias(alias_a_.c_str());
  // The owner opens the transaction before the store exists, and it stays open after the store is
  // destroyed.
  pool->StartTransaction();
  {
    TqelEventSerializationProvider store(alias_a_, pool.Get());
    EXPECT_FALSE(store.OwnsPool());
    const int32_t id = store.SaveArgNames("e", "A,");
    store.StartTransaction();
    store.SaveEvent(0, id, false, Variant::Null(), "", "borrowed", "{G}", "1|");
    store.Commit();  // not the store's to commit
  }
  // Still zero after the store's Commit, since the row waits in the owner's open transaction; the
  // rollback then discards it.
  EXPECT_EQ(Listeners(), "0");
  pool->Rollback();
  EXPECT_EQ(Listeners(), "0");
}

TEST_F(EventStoreTest, ValuesHoldingTheSeparatorNeverMatchOtherValues) {
  TEventManagerCoordServer coord("EVTEST", false, Factory());
  // Joined without escaping, x| with y and x with |y would both give "x||y|".
  TqelVariantTagBag one = RegisterBag(alias_a_, "e", {{"A", Variant(std::string("x|"))}, {"B", Variant(std::string("y"))}});
  coord.HandleRequest(one);
  ASSERT_EQ(VarToText(one.GetValue("action")), "register_success") << VarToText(one.GetValue("error_msg"));
  TqelVariantTagBag two = RegisterBag(alias_a_, "e", {{"A", Variant(std::string("x"))}, {"B", Variant(std::string("|y"))}});
  coord.HandleRequest(two);
  EXPECT_NE(VarToText(one.GetValue("keys")), VarToText(two.GetValue("keys")));
  // The bar inside the value gets a backslash, while the bar that ends each value stays bare.
  EXPECT_EQ(VarToText(one.GetValue("keys")), "x\\||y|");
  // The signature depends on the argument names, not their values, so both registrations share it.
  EXPECT_EQ(VarToText(one.GetValue("argskey")), VarToText(two.GetValue("argskey")));
}

TEST_F(EventStoreTest, AnOverLongRegistrationIsRefusedAndStoresNothing) {
  TEventManagerCoordServer coord("EVTEST", false, Factory());
  // Each value would fit alone; together they make 800 characters before separators, over the 750
  // limit.
  TqelVariantTagBag bag =
      RegisterBag(alias_a_, "e", {{"A", Variant(std::string(400, 'a'))}, {"B", Variant(std::string(400, 'b'))}});
  coord.HandleRequest(bag);
  EXPECT_EQ(VarToText(bag.GetValue("action")), "error");
  EXPECT_NE(VarToText(bag.GetValue("error_msg")).find("too long"), std::string::npos);
  // The argument names must not stay behind either when the listener is refused.
  EXPECT_EQ(ScalarA("select count(*) from qelsys_event_args"), "0");
  EXPECT_EQ(ScalarA("select count(*) from qelsys_event"), "0");
}

TEST_F(EventStoreTest, ANewCoordinationServerLoadsTheSignaturesOfEveryDataSource) {
  for (const std::string& alias : {alias_a_, alias_b_}) {
    // This server lives for one pass of the loop, so the one created afterwards can learn the
    // signatures only from the databases.
    TEventManagerCoordServer first("EVTEST", false, Factory());
    TqelVariantTagBag bag = RegisterBag(alias, "orders.place", {{"CODE", Variant(7)}});
    first.HandleRequest(bag);
    ASSERT_EQ(VarToText(bag.GetValue("action")), "register_success") << VarToText(bag.GetValue("error_msg"));
  }
  TEventManagerCoordServer again("EVTEST", false, Factory());
  // Event names match in any letter case.
  EXPECT_TRUE(again.HasListeners(alias_a_, "ORDERS.PLACE"));
  EXPECT_TRUE(again.HasListeners(alias_b_, "orders.place"));
  EXPECT_FALSE(again.HasListeners(alias_b_, "orders.cancel"));
  TqelVariantTagBag ask;
  ask.SetValue("datasource", Variant(alias_b_));
  ask.SetValue("action", Variant(std::string("get_argkeys_by_fields")));
  ask.SetValue("name", Variant(std::string("orders.place")));
  ask.SetValue("count", Variant(1));
  ask.SetValue("nm_0", Variant(std::string("CODE")));
  ask.SetValue("CODE", Variant(7));
  again.HandleRequest(ask);
  EXPECT_EQ(VarToText(ask.GetValue("action")), "get_argkeys_by_fields_success");
  // One signature is known for this event, so the answer holds a single key text, keys_0, built
  // from CODE = 7.
  EXPECT_EQ(VarToText(ask.GetValue("args_count")), "1");
  EXPECT_EQ(VarToText(ask.GetValue("keys_0")), "7|");
}

// The tables come with the database's first connection: a data source where nothing
// was registered loads nothing, and reading its listeners works before any is stored.
TEST_F(EventStoreTest, ADataSourceWithoutListenersLoadsNothing) {
  TEventManagerCoordServer coord("EVTEST", false, Factory());
  EXPECT_FALSE(coord.HasListeners(alias_a_, "anything"));
  // The query itself would fail if the table did not exist, so a zero also proves that it was
  // made.
  EXPECT_EQ(ScalarA("select count(*) from qelsys_event"), "0");
}

}  // namespace
}  // namespace qel::test
