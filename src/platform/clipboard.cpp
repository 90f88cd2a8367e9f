/*
 * Keeps the process's clipboard in one static map and uses a static mutex as its "open" state.
 * Open moves the held lock into the returned Clipboard, so the other methods reach the map without
 * locking again.
 */
#include "platform/clipboard.h"

#include <map>

namespace qel::platform {
namespace {

std::mutex& OpenLock() {
  static std::mutex lock;
  return lock;
}

// Read and written only by the holder of OpenLock.
std::map<ClipboardFormat, std::string>& Store() {
  static std::map<ClipboardFormat, std::string> store;
  return store;
}

}  // namespace

std::optional<Clipboard> Clipboard::Open() {
  // Trying instead of waiting lets a second opener fail at once.
  std::unique_lock<std::mutex> lock(OpenLock(), std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return Clipboard(std::move(lock));
}

void Clipboard::Empty() { Store().clear(); }

void Clipboard::SetData(ClipboardFormat format, std::string bytes) { Store()[format] = std::move(bytes); }

bool Clipboard::HasFormat(ClipboardFormat format) const { return Store().count(format) != 0; }

std::optional<std::string> Clipboard::GetData(ClipboardFormat format) const {
  const auto found = Store().find(format);
  // An entry with empty bytes still counts as present.
  if (found == Store().end()) return std::nullopt;
  return found->second;
}

}  // namespace qel::platform
