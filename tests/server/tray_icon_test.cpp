// The tray icon without a desktop: the state a desktop would show is kept and logged, the
// shell's mouse messages run the handlers and the menu as a desktop would, a handler that
// raises is logged and nothing else, and the end of the session is never refused.
#include "server/control/tray_icon.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "server/server_fixture.h"

namespace qel {
namespace {

using namespace tray_messages;

// Drives a tray icon object directly and checks it from two sides: the return values and handler
// calls it produces, and the lines it leaves in the log. Each test builds its own icon, feeds it
// setters, shell messages or menu commands, then reads the log through TrayLines. Handlers append
// to a local list, so the order of calls is checked along with their number. The log is read after
// the actions, since a line must be written before it can be found.
class TrayIconTest : public test::ServerFixture {
 protected:
  // The log's lines that the tray wrote.
  std::vector<std::string> TrayLines() {
    std::vector<std::string> lines;
    // Each line is cut to start at its first TRAY_, so whatever precedes the tag cannot disturb
    // the exact comparisons below.
    for (const std::string& line : LogLines())
      if (line.find("TRAY_") != std::string::npos) lines.push_back(line.substr(line.find("TRAY_")));
    return lines;
  }
};

// The whole list is compared, so an extra or missing line fails the test as much as a wrong one.
// The first SetHint leaves no line, because there is no picture to show yet.
TEST_F(TrayIconTest, AnIconWithoutAPictureIsNeverShownAndEachChangeIsLogged) {
  {
    // The inner scope ends the icon's life before the log is read; the last TRAY_ICON_HIDDEN in
    // the expected list comes from its destruction.
    TKXTrayIcon icon;
    icon.SetHint("QEL Broker");
    EXPECT_FALSE(icon.Shown());
    icon.SetIcon("BROKER_PLAY");
    EXPECT_TRUE(icon.Shown());
    icon.SetIcon("BROKER_PAUSE");
    icon.SetHint(std::string(200, 'h'));
    EXPECT_EQ(icon.Hint().size(), TKXTrayIcon::kHintLimit);
    icon.SetActive(false);
    EXPECT_FALSE(icon.Shown());
    icon.TaskbarCreated();  // inactive: stays hidden
    EXPECT_FALSE(icon.Shown());
    icon.SetActive(true);
    // On a visible icon this logs a hide and then a show, which accounts for the HIDDEN and SHOWN
    // pair before the final HIDDEN.
    icon.TaskbarCreated();
    EXPECT_TRUE(icon.Shown());
  }
  const std::vector<std::string> lines = TrayLines();
  const std::string long_hint(TKXTrayIcon::kHintLimit, 'h');
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "TRAY_ICON_SHOWN ICON:BROKER_PLAY HINT:QEL Broker",
                       "TRAY_ICON_CHANGED ICON:BROKER_PAUSE HINT:QEL Broker",
                       "TRAY_ICON_CHANGED ICON:BROKER_PAUSE HINT:" + long_hint, "TRAY_ICON_HIDDEN",
                       "TRAY_ICON_SHOWN ICON:BROKER_PAUSE HINT:" + long_hint, "TRAY_ICON_HIDDEN",
                       "TRAY_ICON_SHOWN ICON:BROKER_PAUSE HINT:" + long_hint, "TRAY_ICON_HIDDEN"}));
}

TEST_F(TrayIconTest, MouseMessagesRunTheClicksAndTheMenu) {
  TKXTrayIcon icon;
  icon.SetIcon("BROKER_PLAY");
  TTrayPopupMenu menu;
  std::vector<std::string> events;
  menu.Add("i4", "Tarefas", [&](TTrayMenuItem&) { events.push_back("menu i4"); });
  TTrayMenuItem& off = menu.Add("i6", "Off", [&](TTrayMenuItem&) { events.push_back("menu i6"); });
  off.enabled = false;
  icon.SetPopupMenu(&menu);
  icon.on_click = [&](TMouseButton button) {
    events.push_back(button == TMouseButton::mbLeft ? "click left" : "click other");
  };
  icon.on_dbl_click = [&] { events.push_back("double click"); };
  icon.on_mouse_up = [&](TMouseButton) { events.push_back("up"); };
  icon.on_terminated = [&] { events.push_back("terminated"); };

  struct Case {
    std::vector<uint32_t> messages;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {{kLButtonDown, kLButtonUp}, {"click left", "up"}},
      {{kLButtonUp}, {"up"}},                  // no press noted: no click
      {{kRButtonDown, kRButtonUp}, {"up"}},    // the menu pops up instead of a click
      {{kLButtonDblClk}, {"double click"}},    // no default item
      {{kMButtonDown, kMButtonUp}, {"up"}}};
  // All cases share one icon, so state could leak between them. The second case relies on this:
  // its lone release gives only "up", which shows that the first case's release used up the noted
  // press.
  for (const Case& c : cases) {
    events.clear();
    for (const uint32_t message : c.messages) icon.MouseMessage(message);
    EXPECT_EQ(events, c.expected);
  }
  // A default enabled item takes the double click.
  menu.Find("i4")->is_default = true;
  events.clear();
  icon.MouseMessage(kLButtonDblClk);
  EXPECT_EQ(events, std::vector<std::string>{"menu i4"});
  events.clear();
  EXPECT_FALSE(icon.ClickMenuItem("i6"));  // disabled
  EXPECT_FALSE(icon.ClickMenuItem("i9"));
  // The list was cleared before the two refused commands, so finding "terminated" alone also
  // proves that neither of them ran a handler.
  icon.Quit();
  EXPECT_EQ(events, std::vector<std::string>{"terminated"});
  const std::vector<std::string> lines = TrayLines();
  // The popup line comes from the right-button case and lists i6 too, so a disabled item stays in
  // the menu.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "TRAY_MENU_POPUP i4,i6"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "TRAY_MENU_COMMAND i4 Tarefas"), lines.end());
}

TEST_F(TrayIconTest, AHandlerThatRaisesIsLoggedAndTheTrayGoesOn) {
  TKXTrayIcon icon;
  icon.SetIcon("BROKER_PLAY");
  TTrayPopupMenu menu;
  menu.Add("i1", "Pausa", [](TTrayMenuItem&) { throw std::runtime_error("pause failed"); });
  icon.SetPopupMenu(&menu);
  // An int carries no message text, unlike the runtime_error above, so the log shows the fixed
  // text "Unknown OS Error" after the CLICK tag.
  icon.on_click = [](TMouseButton) { throw 42; };
  EXPECT_NO_THROW(icon.ClickMenuItem("i1"));
  EXPECT_NO_THROW({
    icon.MouseMessage(kLButtonDown);
    icon.MouseMessage(kLButtonUp);
  });
  // Used after both failures to show that the icon still changes its menu and logs it.
  icon.SetMenuChecked("i1", true);
  const std::vector<std::string> lines = TrayLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "TRAY_HANDLER_ERROR MENU:pause failed"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "TRAY_HANDLER_ERROR CLICK:Unknown OS Error"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "TRAY_MENU_CHECK i1 ON"), lines.end());
  EXPECT_TRUE(menu.Find("i1")->checked);
}

TEST_F(TrayIconTest, TheEndOfTheSessionIsNeverRefusedOnlyLogged) {
  TKXTrayIcon icon;
  EXPECT_TRUE(icon.QueryEndSession());
  icon.SetPreventEndSession(true);
  EXPECT_TRUE(icon.QueryEndSession());
  const std::vector<std::string> lines = TrayLines();
  // The icon has no picture, so no show or hide line adds to the count.
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test and any text after
  // the tag is accepted.
  EXPECT_EQ(lines[0].rfind("TRAY_END_SESSION_NOT_REFUSED", 0), 0u);
}

}  // namespace
}  // namespace qel
