// References to script results that may outlive the rows under them. A command's cursor
// reads a live statement: running the script again, moving a loop's parent row or
// closing the command changes or ends those rows. Whoever keeps a result past such a
// point (a data command, a nested call, a script variable) gets a reference instead: it
// serves the live cursor until its source announces a change, then takes a private copy
// (CopyDataToRecordset) and serves that from then on. A copy is made only when a change
// comes, and only of the rows from the current one on.
//
// Commands and engines keep a TqelChangeHandlers list and tell it before their rows
// move (kMove) or before they run again or go away (kRerun). The owner of a list must
// tell it kRerun before its rows go (a command does so when it is closed), so that
// references attached to it keep their copy.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/com.h"
#include "recordset/forwarding_data.h"
#include "recordset/server_objects.h"
#include "stream/ole_stream.h"

namespace qel {

class TqelCustomScriptEngine;

enum class TChangeAction : int32_t {
  kMove = 0,   // the source's rows are about to move
  kRerun = 1,  // the source is about to run again or go away
};

class TqelChangeHandler {
 public:
  // source: the command or engine whose change is announced (compared by address only).
  // A handler may remove itself from the list it is called from.
  virtual void SourceChanged(const void* source, TChangeAction action) = 0;
  // The list is being destroyed without a last kRerun: forget it, copy nothing.
  virtual void SourceGone() = 0;

 protected:
  ~TqelChangeHandler() = default;
};

class TqelChangeHandlers {
 public:
  TqelChangeHandlers() = default;
  // Tells the handlers still registered that the list is gone.
  ~TqelChangeHandlers();
  TqelChangeHandlers(const TqelChangeHandlers&) = delete;
  TqelChangeHandlers& operator=(const TqelChangeHandlers&) = delete;

  void Add(TqelChangeHandler* handler);
  // An absent handler is ignored.
  void Remove(TqelChangeHandler* handler);
  bool Contains(const TqelChangeHandler* handler) const;
  bool Empty() const { return handlers_.empty(); }
  // Calls every handler registered when the call began and still registered when its
  // turn comes, in the order they were added. A handler's failure (a copy that could not
  // be made) passes to the caller; the handlers after it are not called.
  void Notify(const void* source, TChangeAction action);

 private:
  std::vector<TqelChangeHandler*> handlers_;
};

// A command's result, handed out to a caller that keeps it. Moves of the command's own
// cursor are seen through it; a change of anything else (a parent row, a new run, the
// command's close) makes it copy the rows from the current one on. While attached it
// keeps the command (through the cursor it holds) and the engine alive.
class TqelReferencedCommand final : public RefCounted,
                                    public TqelForwardingData,
                                    private TqelChangeHandler {
 public:
  // handlers: the command's list; command: the command as the source its notifications
  // name; data: the command's cursor; engine: held while attached (may be null).
  TqelReferencedCommand(TqelChangeHandlers& handlers, const void* command, ComPtr<IqelData> data,
                        ComPtr<IUnknown> engine);
  ~TqelReferencedCommand() override;

  bool Attached() const { return handlers_ != nullptr; }

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

 private:
  void SourceChanged(const void* source, TChangeAction action) override;
  void SourceGone() override;

  TqelChangeHandlers* handlers_;
  const void* command_;
  ComPtr<IUnknown> engine_;
};

// A script's whole result, handed out the same way: it copies the result when the
// engine is about to run again. While attached it keeps the engine alive (its result is
// the engine itself).
class TqelReferencedScript final : public RefCounted, public TqelForwardingData {
 public:
  explicit TqelReferencedScript(TqelCustomScriptEngine& engine);
  ~TqelReferencedScript() override;

  bool Attached() const { return engine_ != nullptr; }

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

 private:
  void Detach();

  TqelCustomScriptEngine* engine_;
};

// A blob read from a command's field as a stream. Until it is handed out through
// IqelReferenceable it is a plain view of the field's stream; once handed out it watches
// the command and, at the first change, copies the whole stream into a temporary stream
// of its own (keeping the reader's position), so it stays readable after the row moves.
class TqelReferencedStream final : public RefCounted,
                                   public IOleStream,
                                   public IqelReferenceable,
                                   private TqelChangeHandler {
 public:
  TqelReferencedStream(TqelChangeHandlers& handlers, ComPtr<IOleStream> stream,
                       ComPtr<IUnknown> engine);
  ~TqelReferencedStream() override;

  bool Attached() const { return handlers_ != nullptr; }

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  // Registers with the command (once) and answers this stream.
  void CreateReference(IUnknown** result) override;

  HRESULT Read(void* buffer, uint32_t count, uint32_t* read) override;
  HRESULT Write(const void* buffer, uint32_t count, uint32_t* written) override;
  HRESULT Seek(int64_t move, uint32_t origin, uint64_t* new_position) override;
  HRESULT SetSize(uint64_t size) override;
  HRESULT CopyTo(IOleStream* target, uint64_t count, uint64_t* read, uint64_t* written) override;
  HRESULT Commit(uint32_t flags) override;
  HRESULT Revert() override;
  HRESULT LockRegion(uint64_t offset, uint64_t count, uint32_t lock_type) override;
  HRESULT UnlockRegion(uint64_t offset, uint64_t count, uint32_t lock_type) override;
  HRESULT Stat(TStatStg* statistics, uint32_t flags) override;
  HRESULT Clone(IOleStream** result) override;

 private:
  void SourceChanged(const void* source, TChangeAction action) override;
  void SourceGone() override;
  void Detach();

  TqelChangeHandlers* handlers_;
  bool registered_ = false;
  ComPtr<IOleStream> stream_;
  ComPtr<IUnknown> engine_;
};

}  // namespace qel
