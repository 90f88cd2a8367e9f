/*
 * Checks which answer a message box gives without a user. The first test maps flag sets to their
 * default button, the second swaps the presenter in the running process, and the third disables
 * boxes in a forked child. The presenter and the disabled state belong to the whole process, so
 * the tests restore the one and confine the other to the child.
 */
#include "foundation/message_box.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qel {
namespace {

TEST(MessageBox, DefaultButtonOfEachSet) {
  struct Case {
    uint32_t flags;
    int32_t answer;
  };
  // A default button beyond the end of its set falls back to the first: MB_YESNO has two buttons,
  // so MB_DEFBUTTON3 gives IDYES.
  const Case cases[] = {
      {MB_OK, IDOK},
      {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON3, IDIGNORE},
      {MB_YESNOCANCEL | MB_ICONQUESTION, IDYES},
      {MB_YESNO | MB_DEFBUTTON2, IDNO},
      {MB_YESNO | MB_DEFBUTTON3, IDYES},
      {MB_RETRYCANCEL, IDRETRY},
      {MB_CANCELTRYCONTINUE | MB_DEFBUTTON3, IDCONTINUE},
      {MB_OKCANCEL | 0x300, IDOK},
      {0xF, IDOK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultButton(c.flags), c.answer) << std::hex << c.flags;
  }
}

TEST(MessageBox, MasterHandsTheBoxToItsPresenter) {
  std::string seen;
  SetMessageBoxPresenter([&](const std::string& text, const std::string& caption, uint32_t flags) {
    seen = caption + "|" + text + "|" + std::to_string(flags);
    return IDRETRY;
  });
  EXPECT_EQ(MessageBox("Repetir?", "Aviso", MB_RETRYCANCEL), IDRETRY);
  EXPECT_EQ(seen, "Aviso|Repetir?|5");
  // The lambda refers to a local of this test, so it must be removed before the test returns.
  SetMessageBoxPresenter(nullptr);
  EXPECT_EQ(MessageBox("Continue?", "Question", MB_YESNO | MB_DEFBUTTON2), IDNO)
      << "the logging presenter answers the default button";
  EXPECT_EQ(DialogBox("ABOUTBOX"), -1);
  EXPECT_FALSE(MessageBoxesDisabled());
}

TEST(MessageBox, WorkerAnswersCancelAtOnce) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SetMessageBoxPresenter([](const std::string&, const std::string&, uint32_t) -> int32_t {
      ::_exit(3);  // a worker must never reach a presenter
    });
    DisableMessageBoxes();
    // MB_YESNO offers no cancel button, yet a disabled box still answers IDCANCEL. The exit code
    // carries the result to the parent: 0 for success, 1 for a wrong answer, 3 when the presenter
    // ran.
    const bool ok = MessageBoxesDisabled() &&
                    MessageBox("Apagar?", "Pergunta", MB_YESNO) == IDCANCEL &&
                    MessageBox("Fim", "Aviso") == IDCANCEL && DialogBox("LOGIN") == -1;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qel
