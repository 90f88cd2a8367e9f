// Message boxes and dialogs of a server that nobody watches. Code that would ask the
// user something calls MessageBox; the master process writes the question to the log
// and answers the box's default button, as if Enter had been pressed. A worker process
// calls DisableMessageBoxes at start: from then on every box answers IDCANCEL and every
// dialog -1 at once, so a worker can never wait for a human. The presenter of the master
// can be replaced (a desktop front end, a test).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qel {

// Button sets and default-button bits of the flags.
constexpr uint32_t MB_OK = 0x0;
constexpr uint32_t MB_OKCANCEL = 0x1;
constexpr uint32_t MB_ABORTRETRYIGNORE = 0x2;
constexpr uint32_t MB_YESNOCANCEL = 0x3;
constexpr uint32_t MB_YESNO = 0x4;
constexpr uint32_t MB_RETRYCANCEL = 0x5;
constexpr uint32_t MB_CANCELTRYCONTINUE = 0x6;
constexpr uint32_t MB_ICONERROR = 0x10;
constexpr uint32_t MB_ICONQUESTION = 0x20;
constexpr uint32_t MB_ICONWARNING = 0x30;
constexpr uint32_t MB_ICONINFORMATION = 0x40;
constexpr uint32_t MB_DEFBUTTON1 = 0x000;
constexpr uint32_t MB_DEFBUTTON2 = 0x100;
constexpr uint32_t MB_DEFBUTTON3 = 0x200;

// Answers.
constexpr int32_t IDOK = 1;
constexpr int32_t IDCANCEL = 2;
constexpr int32_t IDABORT = 3;
constexpr int32_t IDRETRY = 4;
constexpr int32_t IDIGNORE = 5;
constexpr int32_t IDYES = 6;
constexpr int32_t IDNO = 7;
constexpr int32_t IDTRYAGAIN = 10;
constexpr int32_t IDCONTINUE = 11;

using MessageBoxPresenter =
    std::function<int32_t(const std::string& text, const std::string& caption, uint32_t flags)>;

int32_t MessageBox(const std::string& text, const std::string& caption, uint32_t flags = MB_OK);
// No dialog can be shown here: -1 (the dialog could not be made), logged in the master.
intptr_t DialogBox(const std::string& template_name);

// For the rest of the process's life boxes answer IDCANCEL and dialogs -1 without asking.
void DisableMessageBoxes();
bool MessageBoxesDisabled();

// The answer the default button of these flags gives.
int32_t DefaultButton(uint32_t flags);

// Replaces how the master presents a box; an empty presenter restores the log.
// Returns the previous one.
MessageBoxPresenter SetMessageBoxPresenter(MessageBoxPresenter presenter);

}  // namespace qel
