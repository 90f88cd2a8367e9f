/*
 * Answers message boxes without waiting for a user, through a replaceable presenter or, by
 * default, by logging the question and taking the default button. The disabled flag is tested
 * before the presenter is fetched, so once it is set no new box reaches one. The flag is atomic,
 * and the presenter has its own mutex.
 */
#include "foundation/message_box.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "foundation/log_files.h"

namespace qel {

namespace {

std::atomic<bool> disabled{false};
std::mutex presenter_mutex;
MessageBoxPresenter custom_presenter;

int32_t LogPresenter(const std::string& text, const std::string& caption, uint32_t flags) {
  WriteLog(0, "MESSAGE_BOX " + caption + ": " + text);
  return DefaultButton(flags);
}

MessageBoxPresenter CurrentPresenter() {
  std::lock_guard lock(presenter_mutex);
  // Returns a copy, so the presenter runs outside the lock and may itself call
  // SetMessageBoxPresenter without deadlock.
  return custom_presenter ? custom_presenter : MessageBoxPresenter(LogPresenter);
}

}  // namespace

int32_t DefaultButton(uint32_t flags) {
  static constexpr int32_t kButtons[][3] = {
      {IDOK, IDOK, IDOK},
      {IDOK, IDCANCEL, IDOK},
      {IDABORT, IDRETRY, IDIGNORE},
      {IDYES, IDNO, IDCANCEL},
      {IDYES, IDNO, IDYES},
      {IDRETRY, IDCANCEL, IDRETRY},
      {IDCANCEL, IDTRYAGAIN, IDCONTINUE},
  };
  // A default button past the set's last one falls back to the first, as in the padding.
  const uint32_t set = flags & 0xF;
  if (set >= std::size(kButtons)) return IDOK;
  // For MB_YESNO with MB_DEFBUTTON2, 0x104, the set is 4 and the index 1, which gives IDNO.
  const uint32_t index = (flags >> 8) & 0xF;
  return kButtons[set][index <= 2 ? index : 0];
}

int32_t MessageBox(const std::string& text, const std::string& caption, uint32_t flags) {
  if (disabled.load()) {
    WriteLog(0, "MESSAGE_BOX_CANCELLED " + caption + ": " + text);
    return IDCANCEL;
  }
  return CurrentPresenter()(text, caption, flags);
}

intptr_t DialogBox(const std::string& template_name) {
  if (!disabled.load()) WriteLog(0, "DIALOG_BOX " + template_name);
  return -1;
}

void DisableMessageBoxes() {
  disabled.store(true);
}

bool MessageBoxesDisabled() {
  return disabled.load();
}

MessageBoxPresenter SetMessageBoxPresenter(MessageBoxPresenter presenter) {
  std::lock_guard lock(presenter_mutex);
  return std::exchange(custom_presenter, std::move(presenter));
}

}  // namespace qel
