/*
 * Follows a reference-counted COM object from creation to its last release. Counter and the Spy
 * objects write to one shared log, so the tests can compare the exact order of the steps at the
 * end of a life. The Spy objects serve both as listeners and as the controller, and each log must
 * outlive the objects that hold a reference to it.
 */
#include "foundation/com_object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel {
namespace {

using Log = std::vector<std::string>;

const TGUID IID_ICounter = TGUID::Parse("{6C0E2E0A-0D1B-4D5E-9A47-2B2F3C1D9E01}");

// The protected, non-virtual destructor keeps callers from deleting through the interface; an
// object's life ends through Release.
class ICounter : public IUnknown {
 public:
  virtual int32_t Next() = 0;

 protected:
  ~ICounter() = default;
};

// Writes to the log when its last reference goes.
class Spy final : public RefCounted, public ICOMObjectListener {
 public:
  Spy(Log& log, std::string name) : log_(log), name_(std::move(name)) {}
  ~Spy() override { log_.push_back(name_ + " gone"); }

  HRESULT QueryInterface(const TGUID&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }
  void ObjectReleased(IUnknown* object) override {
    log_.push_back(name_ + " told");
    told_about = object;
  }

  IUnknown* told_about = nullptr;

 private:
  Log& log_;
  std::string name_;
};

class Counter : public TCOMObject, public ICounter {
 public:
  Counter(IUnknown* controller, Log& log, int32_t start)
      : TCOMObject(controller), log_(log), value_(start) {}
  ~Counter() override { log_.push_back("destroyed"); }

  QEL_COM_OBJECT_IUNKNOWN
  int32_t Next() override { return value_++; }

 protected:
  void Initialize() override { value_ *= 10; }
  void LastRelease() override { log_.push_back("last release"); }
  // Answers its own interface first and leaves the rest to the base. The cast matters because the
  // result passes through void*: it must be the address of the ICounter part, not of the whole
  // object.
  HRESULT DoQueryInterface(const TGUID& iid, void** object) override {
    if (iid == IID_ICounter) {
      *object = static_cast<ICounter*>(this);
      // The pointer handed out carries its own reference, which the receiver has to release.
      AddRef();
      return S_OK;
    }
    return TCOMObject::DoQueryInterface(iid, object);
  }

 private:
  Log& log_;
  int32_t value_;
};

TEST(ComObject, CreateRunsInitializeAndCountsTheLiveObject) {
  Log log;
  const int32_t before = TCOMObject::LiveObjects();
  {
    // Initialize runs inside Create, after the constructor: the start value 4 becomes 40 before
    // the first Next.
    const ComPtr<Counter> counter = TCOMObject::Create<Counter>(nullptr, log, 4);
    EXPECT_EQ(TCOMObject::LiveObjects(), before + 1);
    EXPECT_EQ(counter->ReferenceCount(), 1);
    EXPECT_EQ(counter->Next(), 40);
    // Counter inherits IUnknown through both TCOMObject and ICounter, so the cast picks which one
    // to ask.
    const ComPtr<ICounter> same =
        QueryAs<ICounter>(static_cast<ICOMObject*>(counter.Get()), IID_ICounter);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->Next(), 41);
    EXPECT_TRUE(QueryAs<ICOMObject>(same.Get(), IID_ICOMObject));
    EXPECT_FALSE(QueryAs<IString>(same.Get(), IID_IString));
    // Only counter and same still hold references; the two queries above gave theirs back with
    // their temporaries.
    EXPECT_EQ(counter->ReferenceCount(), 2);
  }
  EXPECT_EQ(TCOMObject::LiveObjects(), before);
}

TEST(ComObject, LastReleaseThenListenersThenController) {
  Log log;
  IUnknown* seen_as = nullptr;
  {
    ComPtr<Spy> controller(new Spy(log, "controller"));
    ComPtr<Spy> first(new Spy(log, "first"));
    ComPtr<Spy> second(new Spy(log, "second"));
    ComPtr<Counter> counter = TCOMObject::Create<Counter>(controller.Get(), log, 1);
    EXPECT_EQ(counter->Controller(), controller.Get());
    counter->AddListener(first.Get());
    counter->AddListener(second.Get());
    seen_as = static_cast<ICOMObject*>(counter.Get());
    // The counter still holds its controller, so this does not end it: "controller gone" is logged
    // only after "destroyed".
    controller.Reset();
    counter.Reset();
    EXPECT_EQ(first->told_about, seen_as);
  }
  // The last two entries come from the local pointers, which are destroyed in reverse order of
  // declaration.
  const Log expected = {"last release",    "first told",  "second told", "destroyed",
                        "controller gone", "second gone", "first gone"};
  EXPECT_EQ(log, expected);
}

TEST(ComObject, RemovedListenersAreNotTold) {
  Log log;
  ComPtr<Spy> kept(new Spy(log, "kept"));
  ComPtr<Spy> removed(new Spy(log, "removed"));
  ComPtr<Counter> counter = TCOMObject::Create<Counter>(nullptr, log, 1);
  counter->AddListener(removed.Get());
  counter->AddListener(kept.Get());
  counter->RemoveListener(removed.Get());
  // Removing a listener that is no longer in the list does nothing.
  counter->RemoveListener(removed.Get());
  counter->ReleaseListeners();
  EXPECT_EQ(log, Log{"kept told"});
  // The first call emptied the list, so neither this one nor the final release tells kept again.
  counter->ReleaseListeners();
  counter.Reset();
  const Log expected = {"kept told", "last release", "destroyed"};
  EXPECT_EQ(log, expected);
}

}  // namespace
}  // namespace qel
