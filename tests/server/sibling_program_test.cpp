/*
 * Starts programs from a temporary folder by name and checks the outcome from outside. A started
 * shell script reports its working directory and arguments in a file, which the test polls; a
 * refused name is looked up in the log text instead.
 */
#include "server/sibling_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "foundation/log_files.h"
#include "platform/temp_folder.h"

namespace qel {
namespace {

using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

// Waits up to ten seconds for the file to hold a whole line.
std::string WaitForLine(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = ReadFile(path);
    // The file can exist before its text is complete, so the final newline marks the end of the
    // write.
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On a time-out the partial text is returned, and the caller's comparison then shows it.
  return ReadFile(path);
}

class SiblingProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogFolder(logs_.Path()); }
  void TearDown() override { CloseAllLogs(); }

  std::string Log() {
    // Flushed first, since lines may still wait in the asynchronous writer when the files are
    // read.
    FlushAsyncLogWriter(10000);
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(logs_.Path()))
      text += ReadFile(entry.path().string());
    return text;
  }

  TempFolder folder_;
  TempFolder logs_;
};

TEST_F(SiblingProgramTest, StartsAProgramFoundWithoutCase) {
  const std::string out = folder_ / "arguments.txt";
  WriteFile(folder_ / "qelMessenger", "#!/bin/sh\necho \"$PWD $@\" > '" + out + "'\n");
  ::chmod((folder_ / "qelMessenger").c_str(), 0700);
  EXPECT_TRUE(StartSiblingProgram(folder_.Path(), "QELMESSENGER", {"-PORT", "6016"}));
  // Path() ends with a separator and the shell's $PWD does not, so the last character is cut.
  const std::string folder = folder_.Path().substr(0, folder_.Path().size() - 1);
  EXPECT_EQ(WaitForLine(out), folder + " -PORT 6016\n");
}

TEST_F(SiblingProgramTest, SkipsWhatIsNotARunnableProgram) {
  // The file exists but, unlike the script above, is never made executable.
  WriteFile(folder_ / "plain", "not a program");
  std::filesystem::create_directory(folder_ / "folder");
  for (const char* name : {"missing", "plain", "folder"})
    EXPECT_FALSE(StartSiblingProgram(folder_.Path(), name, {})) << name;
  const std::string log = Log();
  for (const char* name : {"missing", "plain", "folder"})
    EXPECT_NE(log.find(std::string("PROGRAM_NOT_FOUND ") + name + "\r\n"), std::string::npos)
        << log;
}

}  // namespace
}  // namespace qel
