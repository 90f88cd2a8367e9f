// The broker master's tray icon and menu, over the headless tray component: the icon
// shows whether the server runs ("BROKER_PLAY"), is paused ("BROKER_PAUSE") or stops
// ("BROKER_STOP"); the menu offers the configuration program, the task list, the cancel
// of a task, the pause, the restart, the stop and an information item. Every change and
// command goes to the log.
#pragma once

#include <functional>
#include <memory>

#include "server/control/tray_icon.h"

namespace qel {

class TqelServer;

struct TBrokerTrayHooks {
  std::function<void()> stop;                // "Desativar" (once confirmed), a double click
  std::function<void()> restart;             // "Reiniciar"
  std::function<void(bool pause)> set_pause;  // "Pausa": the same as the control messages
  int32_t port = 0;
};

class TBrokerTray {
 public:
  static constexpr char kPlayIcon[] = "BROKER_PLAY";
  static constexpr char kPauseIcon[] = "BROKER_PAUSE";
  static constexpr char kStopIcon[] = "BROKER_STOP";

  TBrokerTray(TqelServer& server, TBrokerTrayHooks hooks);
  TBrokerTray(const TBrokerTray&) = delete;
  TBrokerTray& operator=(const TBrokerTray&) = delete;

  // The check mark of "Pausa" and the icon follow the pause state.
  void ShowPause(bool paused);
  // The shutdown has begun.
  void ShowStopping();

  TKXTrayIcon& Icon() { return icon_; }
  TTrayPopupMenu& Menu() { return menu_; }

 private:
  void Command(int32_t number);

  TqelServer& server_;
  TBrokerTrayHooks hooks_;
  TTrayPopupMenu menu_;
  TKXTrayIcon icon_;
  bool stopping_ = false;
};

}  // namespace qel
