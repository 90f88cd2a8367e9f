/*
 * Keeps results that were handed out usable after the command or script behind them moves on. A
 * reference first forwards to the live source and registers for its changes; when a change would
 * disturb it, it takes itself off the list, copies the data and forwards to the copy from then on.
 * Commands and streams register in a handler list, whole scripts with the engine's run handlers.
 * If the list goes away first, references just forget it, so their destructors do not touch it.
 */
#include "script/result_reference.h"

#include <algorithm>
#include <memory>

#include "foundation/exception.h"
#include "script/recordset_copy.h"
#include "script/script_engine.h"
#include "stream/buffered_temp_stream.h"
#include "stream/ole_stream_adapter.h"
#include "stream/qel_istream.h"

namespace qel {

namespace {

constexpr int32_t kStreamCopyBlock = 8192;

// Shared by the two data references; the caller owns the reference added here and must release it.
template <typename Self>
HRESULT AnswerData(Self* self, const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_IqelData) {
    *object = static_cast<IqelData*>(self);
    self->AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

}  // namespace

// --- TqelChangeHandlers ---

TqelChangeHandlers::~TqelChangeHandlers() {
  // The list is moved out first, so nothing a handler does to handlers_ in SourceGone can disturb
  // this loop.
  const std::vector<TqelChangeHandler*> left = std::move(handlers_);
  handlers_.clear();
  for (TqelChangeHandler* handler : left) handler->SourceGone();
}

void TqelChangeHandlers::Add(TqelChangeHandler* handler) { handlers_.push_back(handler); }

// Removing a handler that is not registered does nothing.
void TqelChangeHandlers::Remove(TqelChangeHandler* handler) {
  const auto at = std::find(handlers_.begin(), handlers_.end(), handler);
  if (at != handlers_.end()) handlers_.erase(at);
}

bool TqelChangeHandlers::Contains(const TqelChangeHandler* handler) const {
  return std::find(handlers_.begin(), handlers_.end(), handler) != handlers_.end();
}

void TqelChangeHandlers::Notify(const void* source, TChangeAction action) {
  // Handlers take themselves off the list while being notified, so the loop runs over a copy. The
  // check before each call skips a handler that an earlier one removed or destroyed; it compares
  // pointers and does not touch the object.
  const std::vector<TqelChangeHandler*> snapshot = handlers_;
  for (TqelChangeHandler* handler : snapshot) {
    if (Contains(handler)) handler->SourceChanged(source, action);
  }
}

// --- TqelReferencedCommand ---

TqelReferencedCommand::TqelReferencedCommand(TqelChangeHandlers& handlers, const void* command,
                                             ComPtr<IqelData> data, ComPtr<IUnknown> engine)
    : TqelForwardingData(std::move(data)),
      handlers_(&handlers),
      command_(command),
      engine_(std::move(engine)) {
  handlers_->Add(this);
}

TqelReferencedCommand::~TqelReferencedCommand() {
  if (handlers_) handlers_->Remove(this);
}

HRESULT TqelReferencedCommand::QueryInterface(const TGUID& iid, void** object) {
  return AnswerData(this, iid, object);
}

// The command's own changes other than a rerun leave the live cursor in use; a rerun, or a change
// from another source, makes the copy.
void TqelReferencedCommand::SourceChanged(const void* source, TChangeAction action) {
  if (source == command_ && action != TChangeAction::kRerun) return;
  // Unregistering before the copy keeps further notifications away while the rows are read, and
  // the null pointer tells the destructor that nothing is left to remove.
  handlers_->Remove(this);
  handlers_ = nullptr;
  command_ = nullptr;
  // The reference may be released by the copy's caller only after it returns; hold it.
  const ComPtr<TqelReferencedCommand> self(this);
  // The copy starts at the source's current row, so rows already passed are not in it.
  SetData(CopyDataToRecordset(Data()));
  // The engine is held until the copy is done, as the rows still come from the live cursor.
  engine_.Reset();
}

// Makes no copy: the data and the engine stay held, and just the link to the list is dropped.
void TqelReferencedCommand::SourceGone() {
  handlers_ = nullptr;
  command_ = nullptr;
}

// --- TqelReferencedScript ---

TqelReferencedScript::TqelReferencedScript(TqelCustomScriptEngine& engine)
    : TqelForwardingData(ComPtr<IqelData>(static_cast<IqelData*>(&engine))), engine_(&engine) {
  // The copy must be made before the run starts, while the engine still serves the old result.
  engine_->AddRunHandler(this, [this](TqelCustomScriptEngine&, int32_t action) {
    if (action == kRunHandlerBeforeRun) Detach();
  });
}

TqelReferencedScript::~TqelReferencedScript() {
  if (engine_) engine_->RemoveRunHandler(this);
}

HRESULT TqelReferencedScript::QueryInterface(const TGUID& iid, void** object) {
  return AnswerData(this, iid, object);
}

void TqelReferencedScript::Detach() {
  // Clearing engine_ after this keeps the destructor from removing the handler a second time.
  engine_->RemoveRunHandler(this);
  engine_ = nullptr;
  // Replacing the data lets go of the engine, so the object holds itself until the swap is over.
  const ComPtr<TqelReferencedScript> self(this);
  SetData(CopyDataToRecordset(Data()));
}

// --- TqelReferencedStream ---

TqelReferencedStream::TqelReferencedStream(TqelChangeHandlers& handlers,
                                           ComPtr<IOleStream> stream, ComPtr<IUnknown> engine)
    : handlers_(&handlers), stream_(std::move(stream)), engine_(std::move(engine)) {}

TqelReferencedStream::~TqelReferencedStream() {
  // A stream registers when a reference is first asked for, so one that was never referenced has
  // nothing to remove.
  if (registered_ && handlers_) handlers_->Remove(this);
}

HRESULT TqelReferencedStream::QueryInterface(const TGUID& iid, void** object) {
  // IUnknown is answered through the IOleStream base each time, since COM identifies an object by
  // getting the same IUnknown pointer on every query.
  if (iid == IID_IUnknown || iid == IID_IOleStream) {
    *object = static_cast<IOleStream*>(this);
  } else if (iid == IID_IqelReferenceable) {
    *object = static_cast<IqelReferenceable*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

// Hands out this same object with one more reference. However often it is called, the stream
// registers once, and after a detach there is no list left to register with.
void TqelReferencedStream::CreateReference(IUnknown** result) {
  if (!registered_ && handlers_) {
    handlers_->Add(this);
    registered_ = true;
  }
  *result = static_cast<IOleStream*>(this);
  AddRef();
}

// Unlike a command reference, a stream detaches on any change, whatever its source or action.
void TqelReferencedStream::SourceChanged(const void*, TChangeAction) { Detach(); }

void TqelReferencedStream::SourceGone() { handlers_ = nullptr; }

void TqelReferencedStream::Detach() {
  if (handlers_) handlers_->Remove(this);
  handlers_ = nullptr;
  const ComPtr<TqelReferencedStream> self(this);
  uint64_t position = 0;
  // A move of 0 from the current place reads the position, so the reader can go on in the copy
  // where it stopped.
  stream_->Seek(0, kStreamSeekCur, &position);
  auto copy = std::make_unique<TqelBufferedTempStream>(kStreamCopyBlock);
  CopyIStreamToStream(*stream_, *copy, 0, false);
  // The position is limited to the copy's size: position 100 in a copy of 80 bytes becomes 80.
  copy->Seek(static_cast<int64_t>(std::min<uint64_t>(position, uint64_t(copy->Size()))),
             SeekOrigin::kBeginning);
  // The live stream is replaced before the engine is released, so the engine outlives this
  // object's use of it.
  stream_ = MakeOleStream(std::move(copy));
  engine_.Reset();
}

// This and the methods below forward to whichever stream is current; after a detach, writes go to
// the copy and no longer reach the source.
HRESULT TqelReferencedStream::Read(void* buffer, uint32_t count, uint32_t* read) {
  return stream_->Read(buffer, count, read);
}
HRESULT TqelReferencedStream::Write(const void* buffer, uint32_t count, uint32_t* written) {
  return stream_->Write(buffer, count, written);
}
HRESULT TqelReferencedStream::Seek(int64_t move, uint32_t origin, uint64_t* new_position) {
  return stream_->Seek(move, origin, new_position);
}
HRESULT TqelReferencedStream::SetSize(uint64_t size) { return stream_->SetSize(size); }
HRESULT TqelReferencedStream::CopyTo(IOleStream* target, uint64_t count, uint64_t* read,
                                     uint64_t* written) {
  return stream_->CopyTo(target, count, read, written);
}
HRESULT TqelReferencedStream::Commit(uint32_t flags) { return stream_->Commit(flags); }
HRESULT TqelReferencedStream::Revert() { return stream_->Revert(); }
HRESULT TqelReferencedStream::LockRegion(uint64_t offset, uint64_t count, uint32_t lock_type) {
  return stream_->LockRegion(offset, count, lock_type);
}
HRESULT TqelReferencedStream::UnlockRegion(uint64_t offset, uint64_t count, uint32_t lock_type) {
  return stream_->UnlockRegion(offset, count, lock_type);
}
HRESULT TqelReferencedStream::Stat(TStatStg* statistics, uint32_t flags) {
  return stream_->Stat(statistics, flags);
}
// The clone comes from the inner stream and is not registered here, so a later change does not
// detach it along with this object.
HRESULT TqelReferencedStream::Clone(IOleStream** result) { return stream_->Clone(result); }

}  // namespace qel
