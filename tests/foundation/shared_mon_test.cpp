/*
 * Checks the process-wide monitor that code reports its counters and threads to. The default one
 * accepts calls and does nothing; a test puts a recording monitor in its place, reports through
 * SharedMon() and then looks at what was recorded.
 */
#include "foundation/shared_mon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel {
namespace {

// A monitor that records what it is told, for checking the replacement.
class RecordingMon : public ISharedMon, public RefCounted {
 public:
  // Follows the COM rules: a successful query adds a reference that the caller must release, and a
  // failed one sets the pointer to null. The cast matters because the class has two bases, and the
  // void pointer must hold the address of the interface part.
  HRESULT QueryInterface(const TGUID& iid, void** object) override {
    *object =
        iid == IID_ISharedMon || iid == IID_IUnknown ? static_cast<ISharedMon*>(this) : nullptr;
    if (*object == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  // The id is the name's position in the list, so the first counter gets 0.
  int32_t RegisterCounter(const char* name) override {
    counters.emplace_back(name);
    return static_cast<int32_t>(counters.size()) - 1;
  }
  void SetCounter(int32_t, int64_t) override {}
  void IncrementCounter(int32_t) override {}
  void DecrementCounter(int32_t) override {}
  void SetThreadInfo(const char*) override {}
  void Reserved() override {}
  void ThreadStarted(const char* name) override { threads.emplace_back(name); }
  void ThreadEnded() override {}
  const char* ReservedText() override { return ""; }
  IUnknown* ReservedInterface() override { return nullptr; }

  std::vector<std::string> counters;
  std::vector<std::string> threads;
};

TEST(SharedMon, TheDefaultMonitorDoesNothing) {
  ComPtr<ISharedMon> monitor = SharedMon();
  ASSERT_TRUE(monitor);
  // The default monitor answers -1 for a counter, and the calls below must accept that id.
  EXPECT_EQ(monitor->RegisterCounter("QELSTREAM.USEDBUFFERS"), -1);
  monitor->SetCounter(-1, 5);
  monitor->IncrementCounter(-1);
  monitor->DecrementCounter(-1);
  monitor->SetThreadInfo("x");
  monitor->ThreadStarted("Server command");
  monitor->ThreadEnded();
  EXPECT_STREQ(monitor->ReservedText(), "");
  EXPECT_EQ(monitor->ReservedInterface(), nullptr);
  EXPECT_TRUE(QueryAs<ISharedMon>(monitor.Get(), IID_ISharedMon));
  EXPECT_FALSE(
      QueryAs<ISharedMon>(monitor.Get(), TGUID::Parse("{00000000-0000-0000-0000-000000000001}")));
}

TEST(SharedMon, CanBeReplacedAndPutBack) {
  // This reference keeps the recorder alive after it is replaced, so its lists can still be read
  // at the end.
  ComPtr<RecordingMon> recording(new RecordingMon);
  SetSharedMon(ComPtr<ISharedMon>(recording.Get()));
  EXPECT_EQ(SharedMon()->RegisterCounter("QELSERVER.TPS"), 0);
  SharedMon()->ThreadStarted("DataPool releaser");
  EXPECT_EQ(recording->counters, std::vector<std::string>{"QELSERVER.TPS"});
  EXPECT_EQ(recording->threads, std::vector<std::string>{"DataPool releaser"});

  // An empty pointer brings back the default monitor. Without this step later tests in the process
  // would report to the recorder.
  SetSharedMon({});
  EXPECT_EQ(SharedMon()->RegisterCounter("QELSERVER.TPS"), -1);
  // The second registration went to the default monitor, so the recorder still holds one name.
  EXPECT_EQ(recording->counters.size(), 1u);
}

}  // namespace
}  // namespace qel
