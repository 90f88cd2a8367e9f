// The process-wide monitor to which the system reports its counters (buffers in use,
// transactions, tasks, clients, transactions per second) and the start and end of its
// named threads. It is a hook point: the monitor installed at start does nothing, and
// a tool that wants the figures installs its own with SetSharedMon.
#pragma once

#include <cstdint>

#include "foundation/com.h"

namespace qel {

extern const TGUID IID_ISharedMon;  // {A2AE44DB-D5DF-4B7B-999F-AFA7C36304AA}

class ISharedMon : public IUnknown {
 public:
  // A handle for the counter, or -1 when the monitor keeps none.
  virtual int32_t RegisterCounter(const char* name) = 0;
  virtual void SetCounter(int32_t handle, int64_t value) = 0;
  virtual void IncrementCounter(int32_t handle) = 0;
  virtual void DecrementCounter(int32_t handle) = 0;
  virtual void SetThreadInfo(const char* text) = 0;
  virtual void Reserved() = 0;  // the system does not call it
  virtual void ThreadStarted(const char* name) = 0;
  virtual void ThreadEnded() = 0;
  // The system calls neither of these two.
  virtual const char* ReservedText() = 0;
  virtual IUnknown* ReservedInterface() = 0;

 protected:
  ~ISharedMon() = default;
};

// The monitor that does nothing.
class TVoidSharedMon : public ISharedMon, public RefCounted {
 public:
  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  int32_t RegisterCounter(const char*) override { return -1; }
  void SetCounter(int32_t, int64_t) override {}
  void IncrementCounter(int32_t) override {}
  void DecrementCounter(int32_t) override {}
  void SetThreadInfo(const char*) override {}
  void Reserved() override {}
  void ThreadStarted(const char*) override {}
  void ThreadEnded() override {}
  const char* ReservedText() override { return ""; }
  IUnknown* ReservedInterface() override { return nullptr; }
};

// The process-wide monitor; a TVoidSharedMon until SetSharedMon replaces it. The reference
// stays valid for the life of the process (a replaced monitor is kept), so a caller touches
// no reference count shared with the other threads.
const ComPtr<ISharedMon>& SharedMon();
// An empty pointer puts the monitor that does nothing back.
void SetSharedMon(ComPtr<ISharedMon> monitor);

}  // namespace qel
