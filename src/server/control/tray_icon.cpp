/*
 * Keeps the state of a tray icon in memory and logs when it is shown, hidden or changed. The
 * setters change the state under the lock and let ShowLocked, HideLocked and RefreshLocked, which
 * expect the lock to be held, bring the shown flag in line. MouseMessage turns raw button messages
 * into clicks, double clicks and menu commands. Owner events and menu handlers go through
 * RunHandler, which logs what they raise.
 */
#include "server/control/tray_icon.h"

#include <exception>
#include <utility>

#include "foundation/log_files.h"

namespace qel {
namespace {

void TrayLog(const std::string& text) {
  WriteLog(0, text);
}

}  // namespace

// The reference points into the vector, so set further fields such as is_default before the next
// Add or AddSeparator, which may move the items.
TTrayMenuItem& TTrayPopupMenu::Add(std::string name, std::string caption,
                                   std::function<void(TTrayMenuItem& item)> on_click) {
  TTrayMenuItem& item = items_.emplace_back();
  item.name = std::move(name);
  item.caption = std::move(caption);
  item.on_click = std::move(on_click);
  return item;
}

void TTrayPopupMenu::AddSeparator() {
  TTrayMenuItem& item = items_.emplace_back();
  item.caption = "-";
}

TTrayMenuItem* TTrayPopupMenu::Find(const std::string& name) {
  // Separators have an empty name, so without this an empty search would find one of them.
  if (name.empty()) return nullptr;
  for (TTrayMenuItem& item : items_)
    if (item.name == name) return &item;
  return nullptr;
}

TKXTrayIcon::TKXTrayIcon() = default;

TKXTrayIcon::~TKXTrayIcon() {
  std::lock_guard guard(lock_);
  if (shown_) HideLocked();
}

void TKXTrayIcon::ShowLocked() {
  // Showing again hides first, so after a new taskbar the log has a hide and a show, and a
  // half-done button press is forgotten.
  if (shown_) HideLocked();
  // An active icon without a picture stays unshown; SetIcon later brings it up through
  // RefreshLocked.
  if (icon_.empty()) return;
  shown_ = true;
  TrayLog("TRAY_ICON_SHOWN ICON:" + icon_ + " HINT:" + hint_);
}

void TKXTrayIcon::HideLocked() {
  shown_ = false;
  left_pressed_ = false;
  right_pressed_ = false;
  TrayLog("TRAY_ICON_HIDDEN");
}

void TKXTrayIcon::RefreshLocked() {
  if (shown_) {
    if (icon_.empty()) {
      HideLocked();
      return;
    }
    TrayLog("TRAY_ICON_CHANGED ICON:" + icon_ + " HINT:" + hint_);
  } else if (active_) {
    ShowLocked();
  }
}

void TKXTrayIcon::SetActive(bool active) {
  std::lock_guard guard(lock_);
  active_ = active;
  if (active) {
    if (!shown_) ShowLocked();
  } else if (shown_) {
    HideLocked();
  }
}

void TKXTrayIcon::SetHint(const std::string& hint) {
  std::lock_guard guard(lock_);
  const std::string cut = hint.substr(0, kHintLimit);
  // Compares after the cut, so a hint that differs only beyond position 127 logs nothing.
  if (cut == hint_) return;
  hint_ = cut;
  RefreshLocked();
}

void TKXTrayIcon::SetIcon(const std::string& icon) {
  std::lock_guard guard(lock_);
  if (icon == icon_) return;
  icon_ = icon;
  RefreshLocked();
}

void TKXTrayIcon::SetPopupMenu(TTrayPopupMenu* menu) {
  std::lock_guard guard(lock_);
  menu_ = menu;
}

void TKXTrayIcon::SetPreventEndSession(bool prevent) {
  std::lock_guard guard(lock_);
  prevent_end_session_ = prevent;
}

void TKXTrayIcon::SetMenuChecked(const std::string& name, bool checked) {
  std::lock_guard guard(lock_);
  TTrayMenuItem* item = menu_ != nullptr ? menu_->Find(name) : nullptr;
  if (item == nullptr || item->checked == checked) return;
  item->checked = checked;
  TrayLog("TRAY_MENU_CHECK " + name + (checked ? " ON" : " OFF"));
}

bool TKXTrayIcon::Active() const {
  std::lock_guard guard(lock_);
  return active_;
}

bool TKXTrayIcon::Shown() const {
  std::lock_guard guard(lock_);
  return shown_;
}

std::string TKXTrayIcon::Hint() const {
  std::lock_guard guard(lock_);
  return hint_;
}

std::string TKXTrayIcon::Icon() const {
  std::lock_guard guard(lock_);
  return icon_;
}

bool TKXTrayIcon::PreventEndSession() const {
  std::lock_guard guard(lock_);
  return prevent_end_session_;
}

void TKXTrayIcon::RunHandler(const char* what, const std::function<void()>& handler) {
  // Calling an empty std::function would raise std::bad_function_call and be logged as an error,
  // so an unset event ends here.
  if (!handler) return;
  try {
    handler();
  } catch (const std::exception& error) {
    TrayLog(std::string("TRAY_HANDLER_ERROR ") + what + ":" + error.what());
  } catch (...) {
    TrayLog(std::string("TRAY_HANDLER_ERROR ") + what + ":Unknown OS Error");
  }
}

void TKXTrayIcon::MouseMessage(uint32_t mouse_message) {
  using namespace tray_messages;
  auto down = [&](TMouseButton button) {
    RunHandler("MOUSE_DOWN", [&] {
      if (on_mouse_down) on_mouse_down(button);
    });
  };
  auto up = [&](TMouseButton button) {
    RunHandler("MOUSE_UP", [&] {
      if (on_mouse_up) on_mouse_up(button);
    });
  };
  switch (mouse_message) {
    case kMouseMove:
      RunHandler("MOUSE_MOVE", on_mouse_move);
      break;
    case kLButtonDown:
      down(TMouseButton::mbLeft);
      left_pressed_ = true;
      break;
    case kLButtonUp:
      // A click needs a press seen before it, and that press is cleared before the handler runs.
      // The click comes before the button-up event.
      if (std::exchange(left_pressed_, false)) Click(TMouseButton::mbLeft);
      up(TMouseButton::mbLeft);
      break;
    // Does not set left_pressed_, so down, up, double click, up gives one click and one double
    // click, with no second click at the last release.
    case kLButtonDblClk:
      DoubleClick();
      down(TMouseButton::mbLeft);
      break;
    case kRButtonDown:
      down(TMouseButton::mbRight);
      right_pressed_ = true;
      break;
    case kRButtonUp:
      if (std::exchange(right_pressed_, false)) Click(TMouseButton::mbRight);
      up(TMouseButton::mbRight);
      break;
    case kRButtonDblClk:
    case kMButtonDblClk:
      down(mouse_message == kRButtonDblClk ? TMouseButton::mbRight : TMouseButton::mbMiddle);
      break;
    case kMButtonDown:
      down(TMouseButton::mbMiddle);
      break;
    case kMButtonUp:
      up(TMouseButton::mbMiddle);
      break;
    default:
      break;
  }
}

void TKXTrayIcon::Click(TMouseButton button) {
  TTrayPopupMenu* menu = nullptr;
  {
    std::lock_guard guard(lock_);
    // Only the right button on an active icon with an automatic menu opens the menu, and then
    // on_click is not called.
    if (button == TMouseButton::mbRight && active_ && menu_ != nullptr && menu_->auto_popup)
      menu = menu_;
  }
  if (menu != nullptr) {
    // No desktop to pop the menu up on: the log says what it would offer.
    std::string items;
    for (const TTrayMenuItem& item : menu->Items())
      items += (items.empty() ? "" : ",") + (item.name.empty() ? std::string("-") : item.name);
    TrayLog("TRAY_MENU_POPUP " + items);
    return;
  }
  RunHandler("CLICK", [&] {
    if (on_click) on_click(button);
  });
}

void TKXTrayIcon::DoubleClick() {
  // The name is copied under the lock, and the command runs after it is released. The first
  // enabled default item with a name takes the place of on_dbl_click.
  std::string default_item;
  {
    std::lock_guard guard(lock_);
    if (menu_ != nullptr) {
      for (const TTrayMenuItem& item : menu_->Items()) {
        if (item.is_default && item.enabled && !item.name.empty()) {
          default_item = item.name;
          break;
        }
      }
    }
  }
  if (!default_item.empty()) {
    ClickMenuItem(default_item);
    return;
  }
  RunHandler("DBLCLICK", on_dbl_click);
}

bool TKXTrayIcon::ClickMenuItem(const std::string& name) {
  std::function<void(TTrayMenuItem&)> handler;
  TTrayMenuItem* item = nullptr;
  {
    std::lock_guard guard(lock_);
    item = menu_ != nullptr ? menu_->Find(name) : nullptr;
    if (item == nullptr || !item->enabled) return false;
    // The copy lets the handler run without the lock, so other threads can use the icon meanwhile.
    // The item itself is still used after the lock, so the menu must keep its items in place until
    // the handler returns.
    handler = item->on_click;
  }
  TrayLog("TRAY_MENU_COMMAND " + name + " " + item->caption);
  RunHandler("MENU", [&] {
    if (handler) handler(*item);
  });
  // True means the item was found and enabled, even if it has no handler or the handler raised.
  return true;
}

void TKXTrayIcon::TaskbarCreated() {
  std::lock_guard guard(lock_);
  if (active_) ShowLocked();
}

bool TKXTrayIcon::QueryEndSession() {
  std::lock_guard guard(lock_);
  if (prevent_end_session_)
    TrayLog("TRAY_END_SESSION_NOT_REFUSED: no desktop session to keep open");
  return true;
}

void TKXTrayIcon::Quit() {
  RunHandler("TERMINATED", on_terminated);
}

}  // namespace qel
