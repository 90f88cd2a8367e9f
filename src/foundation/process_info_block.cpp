/*
 * Keeps a process's context text in a named block of memory that other processes can open by
 * process id. Current finds or makes the calling process's own block, after RemoveStaleBlocks has
 * cleared those of ended processes; Open attaches to one that exists. Both go through one private
 * constructor, so ReadText and WriteText use data_ alone. The mutex in Current covers making the
 * block, not access to its bytes.
 */
#include "foundation/little_endian.h"
#include "foundation/process_info_block.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <system_error>

#include "foundation/log_files.h"

namespace qel {

namespace {

using platform::TSharedMemory;

}  // namespace

TProcessInfoBlock::TProcessInfoBlock(int pid, std::unique_ptr<TSharedMemory> shared)
    : pid_(pid), shared_(std::move(shared)) {
  if (!shared_) fallback_.assign(static_cast<std::size_t>(kSize), 0);
  data_ = shared_ ? shared_->Data() : fallback_.data();
}

std::string TProcessInfoBlock::ObjectName(int pid) {
  return "CASTELWYNE_GLOBAL_PROCESS_INFO_" + std::to_string(pid);
}

void TProcessInfoBlock::RemoveStaleBlocks() {
  // ObjectName(0) ends in the single digit 0; dropping it leaves the prefix that the block names
  // share.
  const std::string prefix = ObjectName(0).substr(0, ObjectName(0).size() - 1);
  for (const std::string& name : TSharedMemory::ExistingNames(prefix)) {
    int pid = 0;
    const char* digits = name.data() + prefix.size();
    const auto [end, error] = std::from_chars(digits, name.data() + name.size(), pid);
    // The whole rest of the name must be a positive number: "12" passes, "12x" is left alone. Zero
    // must not reach kill, where it means the caller's process group.
    if (error != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    // Signal 0 only probes. ESRCH means no such process; a process that may not be signalled gives
    // EPERM and keeps its block.
    if (::kill(pid, 0) != 0 && errno == ESRCH) TSharedMemory::Remove(name);
  }
}

std::unique_ptr<TProcessInfoBlock> TProcessInfoBlock::MakeCurrent() {
  const int pid = ::getpid();
  RemoveStaleBlocks();
  std::unique_ptr<TSharedMemory> shared;
  try {
    shared =
        std::make_unique<TSharedMemory>(ObjectName(pid), kSize, TSharedMemory::Mode::kCreateFresh);
  } catch (const std::system_error& e) {
    WriteLog(0, std::string("PROCESS_INFO_UNSHARED ") + e.what());
  }
  return std::unique_ptr<TProcessInfoBlock>(new TProcessInfoBlock(pid, std::move(shared)));
}

TProcessInfoBlock& TProcessInfoBlock::Current() {
  static std::mutex mutex;
  static std::unique_ptr<TProcessInfoBlock> current;
  std::lock_guard lock(mutex);
  // A forked child is a process of its own and gets a block of its own.
  if (!current || current->pid_ != ::getpid()) current = MakeCurrent();
  return *current;
}

std::unique_ptr<TProcessInfoBlock> TProcessInfoBlock::Open(int pid) {
  try {
    auto shared =
        std::make_unique<TSharedMemory>(ObjectName(pid), kSize, TSharedMemory::Mode::kOpen);
    return std::unique_ptr<TProcessInfoBlock>(new TProcessInfoBlock(pid, std::move(shared)));
  } catch (const std::system_error& e) {
    throw EProcessInfoError("No process information block for process " + std::to_string(pid) +
                            ": " + e.code().message());
  }
}

std::string TProcessInfoBlock::ReadText() const {
  const int32_t length = LoadInt32(data_);
  // Other processes can change the length, so it is checked before it sizes the read: 4 + 8192
  // just fills the 8196 bytes.
  if (length <= 0 || length > kMaxText) return {};
  return std::string(reinterpret_cast<const char*>(data_ + 4), static_cast<std::size_t>(length));
}

void TProcessInfoBlock::WriteText(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(kMaxText)) {
    throw EProcessInfoError("Process information text of " + std::to_string(text.size()) +
                            " bytes exceeds 8192");
  }
  std::copy(text.begin(), text.end(), data_ + 4);
  StoreInt32(data_, static_cast<int32_t>(text.size()));
}

}  // namespace qel
