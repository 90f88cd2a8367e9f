/*
 * Ties the tray icon and its menu to the running server. Menu clicks arrive as numbers in one
 * command switch, which calls the main block's hooks, asks the server or starts the configuration
 * program. The icon follows the pause state until shutdown replaces it.
 */
#include "server/control/broker_tray.h"

#include <string>

#include "foundation/ansi.h"
#include "foundation/log_files.h"
#include "foundation/message_box.h"
#include "platform/ini_file.h"
#include "server/server.h"
#include "server/sibling_program.h"

namespace qel {
namespace {

constexpr char kConfigurationProgram[] = "vurozozer";

}  // namespace

TBrokerTray::TBrokerTray(TqelServer& server, TBrokerTrayHooks hooks)
    : server_(server), hooks_(std::move(hooks)) {
  // Builds one handler per menu item. The number is copied into it because the handler runs long
  // after the constructor has returned, and the captured this ties the object to its address.
  auto command = [this](int32_t number) {
    return [this, number](TTrayMenuItem&) { Command(number); };
  };
  menu_.Add("i2", "Configurar", command(2));
  menu_.Add("i4", "Tarefas", command(4));
  menu_.Add("i5", "Cancelar Tarefa", command(5));
  menu_.AddSeparator();
  menu_.Add("i1", "Pausa", command(1));
  menu_.Add("i3", "Reiniciar", command(3));
  menu_.Add("i0", "Desativar", command(0));
  menu_.AddSeparator();
  menu_.Add("i6", Ansi("Informações"), command(6));
  icon_.SetPopupMenu(&menu_);
  // Once stopping has begun, moving the mouse no longer rewrites the hint.
  icon_.on_mouse_move = [this] {
    if (!stopping_) icon_.SetHint("(port " + std::to_string(hooks_.port) + ") (ver. IBX)");
  };
  // Stops at once, without the question that the menu's command 0 asks first.
  icon_.on_dbl_click = [this] {
    if (hooks_.stop) hooks_.stop();
  };
  icon_.on_terminated = [this] {
    if (hooks_.stop) hooks_.stop();
  };
  icon_.SetHint("QEL Broker");
  icon_.SetIcon(kPlayIcon);
  icon_.SetActive(true);
}

void TBrokerTray::ShowPause(bool paused) {
  icon_.SetMenuChecked("i1", paused);
  icon_.SetIcon(paused ? kPauseIcon : kPlayIcon);
}

void TBrokerTray::ShowStopping() {
  stopping_ = true;
  icon_.SetIcon(kStopIcon);
}

void TBrokerTray::Command(int32_t number) {
  switch (number) {
    case 0:
      if (MessageBox("Deseja desativar o Broker ?", "Broker", MB_YESNO | MB_ICONQUESTION) == IDYES &&
          hooks_.stop)
        hooks_.stop();
      break;
    case 1: {
      // The new state is the opposite of the server's own, not of the check mark, so a pause set
      // elsewhere is toggled correctly.
      const bool pause = !server_.Paused();
      if (hooks_.set_pause) hooks_.set_pause(pause);
      // Reads the state back instead of using the requested one: without a hook nothing changes,
      // and the menu and message still show what holds.
      ShowPause(server_.Paused());
      MessageBox(server_.Paused() ? Ansi("Servidor está em Pausa") : Ansi("Servidor está liberado"), "Broker",
                 MB_ICONINFORMATION);
      break;
    }
    case 2:
      StartSiblingProgram(kConfigurationProgram, {});
      break;
    case 3:
      if (hooks_.restart) hooks_.restart();
      break;
    case 4:
      MessageBox(server_.TaskListText(), "TASKS", MB_OK);
      break;
    case 5: {
      // No input box without a desktop: the answer is the empty text, which cancels
      // nothing (a number would be the task's id, -1 every task).
      WriteLog(0, "TRAY_CANCEL_TASK: no task id given");
      break;
    }
    default:
      break;
  }
}

}  // namespace qel
