// The notification-area icon of the broker and the guard, without a desktop: there is no
// shell to show it, so the component keeps the icon, hint and menu state a desktop would
// show, writes each change to the log, and takes the shell's notifications (mouse
// messages, the taskbar's re-creation, the end of the session, WM_QUIT) through calls
// that the owner's message loop or a test makes. Menu items run their click handlers as
// a popup menu would. A handler that raises is logged ("TRAY_HANDLER_ERROR") and never
// shown. Refusing the end of the session has nothing to refuse here: it is logged and
// the session's end is passed on.
//
// The state is locked: the owner's main thread and the control channel's thread (which
// shows the pause) both change it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qel {

enum class TMouseButton : uint8_t { mbLeft, mbRight, mbMiddle };

// Mouse messages of the icon's callback, as the shell sends them.
namespace tray_messages {
inline constexpr uint32_t kMouseMove = 0x0200;
inline constexpr uint32_t kLButtonDown = 0x0201;
inline constexpr uint32_t kLButtonUp = 0x0202;
inline constexpr uint32_t kLButtonDblClk = 0x0203;
inline constexpr uint32_t kRButtonDown = 0x0204;
inline constexpr uint32_t kRButtonUp = 0x0205;
inline constexpr uint32_t kRButtonDblClk = 0x0206;
inline constexpr uint32_t kMButtonDown = 0x0207;
inline constexpr uint32_t kMButtonUp = 0x0208;
inline constexpr uint32_t kMButtonDblClk = 0x0209;
}  // namespace tray_messages

struct TTrayMenuItem {
  std::string name;     // "i1"; empty for a separator
  std::string caption;  // "-" for a separator
  bool enabled = true;
  bool checked = false;
  bool is_default = false;
  std::function<void(TTrayMenuItem& item)> on_click;
};

class TTrayPopupMenu {
 public:
  TTrayMenuItem& Add(std::string name, std::string caption,
                     std::function<void(TTrayMenuItem& item)> on_click);
  void AddSeparator();
  // Null when no item has the name.
  TTrayMenuItem* Find(const std::string& name);
  std::vector<TTrayMenuItem>& Items() { return items_; }
  bool auto_popup = true;

 private:
  std::vector<TTrayMenuItem> items_;
};

class TKXTrayIcon {
 public:
  // The registered name of the icon's callback message.
  static constexpr char kCallbackMessageName[] = "KXTRAY_CM_TRAYICON";
  static constexpr size_t kHintLimit = 127;

  // Active, with no picture yet (and so not shown).
  TKXTrayIcon();
  // Hides the icon.
  ~TKXTrayIcon();
  TKXTrayIcon(const TKXTrayIcon&) = delete;
  TKXTrayIcon& operator=(const TKXTrayIcon&) = delete;

  // Shows or hides the icon at once.
  void SetActive(bool active);
  // At most 127 characters are used.
  void SetHint(const std::string& hint);
  // The picture by its resource name; an empty name is no picture.
  void SetIcon(const std::string& icon);
  // The menu stays the caller's; null removes it.
  void SetPopupMenu(TTrayPopupMenu* menu);
  void SetPreventEndSession(bool prevent);
  // Changes a menu item's check mark (logged).
  void SetMenuChecked(const std::string& name, bool checked);

  bool Active() const;
  bool Shown() const;
  std::string Hint() const;
  std::string Icon() const;
  bool PreventEndSession() const;

  // Events, set by the owner before it takes notifications.
  std::function<void(TMouseButton button)> on_click;
  std::function<void()> on_dbl_click;
  std::function<void()> on_mouse_move;
  std::function<void(TMouseButton button)> on_mouse_down;
  std::function<void(TMouseButton button)> on_mouse_up;
  std::function<void()> on_terminated;

  // The shell's notifications.
  void MouseMessage(uint32_t mouse_message);
  // The taskbar was made again: the icon is shown again.
  void TaskbarCreated();
  // The session asks to end: answers whether it may (always, here; a refusal is logged).
  bool QueryEndSession();
  // WM_QUIT reached the icon's window.
  void Quit();
  // Runs a menu item as its click in the popup would: false when there is no enabled
  // item of that name.
  bool ClickMenuItem(const std::string& name);

 private:
  void ShowLocked();
  void HideLocked();
  void RefreshLocked();
  void Click(TMouseButton button);
  void DoubleClick();
  // Runs a handler; what it raises is logged.
  void RunHandler(const char* what, const std::function<void()>& handler);

  mutable std::recursive_mutex lock_;
  bool active_ = true;
  bool shown_ = false;
  bool prevent_end_session_ = false;
  bool left_pressed_ = false;
  bool right_pressed_ = false;
  std::string hint_;
  std::string icon_;
  TTrayPopupMenu* menu_ = nullptr;
};

}  // namespace qel
