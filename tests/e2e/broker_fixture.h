// Runs the broker program for a test: a copy (a hard link where possible) of the program
// and its bridge library in a fresh folder with a settings file, started through a shell
// that sends its standard error to a file and then becomes the program, so the child's
// id is the broker's. The log lines are read back from the folder's "trace/".
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/test_ports.h"
#include "foundation/process.h"
#include "platform/temp_folder.h"

namespace qel::test {

namespace fs = std::filesystem;

// How long a test waits for what the broker must do; generous for sanitizer builds.
constexpr int kPatienceMs = 30000;

// A sanitized worker is resident near the broker's default recycle limit (300 MB) as soon
// as it has started, so a worker held to that limit would be retired after every call and
// each next call would wait for a new one. Test brokers allow their workers 1 GB; a test
// about recycling sets its own limit.
constexpr char kTestWorkerMemoryLimit[] = "process_recycle_mem_limit=1073741824\n";

// Lines of the broker's log: "pid-tid date time text" (a request's lines: "id-pid-tid
// ..."), split into the process id and the text.
struct LogLine {
  int pid = 0;
  std::string text;
};

class BrokerFolder {
 public:
  explicit BrokerFolder(const std::string& settings = "log_level=1\n") {
    Place(QEL_BROKER_PROGRAM);
    Place(QEL_BRIDGE_LIBRARY);
    Place(QEL_NODE_ENTRY_SCRIPT);
    testing::WriteFile(folder_ / "qelserver.ini",
                       std::string("[SERVER]\n") + kTestWorkerMemoryLimit + settings);
  }
  BrokerFolder(const BrokerFolder&) = delete;
  BrokerFolder& operator=(const BrokerFolder&) = delete;

  const std::string& Path() const { return folder_.Path(); }
  std::string Program() const { return folder_ / fs::path(QEL_BROKER_PROGRAM).filename().string(); }

  // Starts the program with the arguments; environment assignments ("NAME=value") go
  // before it. A launcher (a command that ends by executing its arguments, such as
  // "ip netns exec <name>") runs the program in place of the shell.
  std::unique_ptr<TProcess> Start(const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& environment = {},
                                  const std::string& launcher = {}) const {
    // The master's listener stays on loopback.
    std::string script = "export QEL_LISTEN_ADDRESS=127.0.0.1; ";
    for (const auto& assignment : environment) script += "export " + assignment + "; ";
    script += "exec " + launcher + (launcher.empty() ? "" : " ") + "\"$0\" \"$@\" 2>>'" +
              folder_ / "stderr.txt" + "'";
    std::vector<std::string> shell{"-c", script, Program()};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    auto process = std::make_unique<TProcess>();
    process->SetStopWait(5000);
    process->Start("/bin/sh", shell, folder_.Path(), true, false);
    return process;
  }

  std::vector<LogLine> Log() const {
    std::vector<std::string> files;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder_ / "trace", ignored))
      files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    std::vector<LogLine> lines;
    for (const auto& file : files) {
      const std::string text = testing::ReadFile(file);
      std::size_t start = 0;
      for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos;
           start = end + 2) {
        const std::string line = text.substr(start, end - start);
        std::size_t cut = line.find(' ');
        for (int i = 0; i < 2 && cut != std::string::npos; ++i) cut = line.find(' ', cut + 1);
        if (cut == std::string::npos) continue;
        // A request's lines begin with its id: "id-pid-tid".
        const std::string first = line.substr(0, line.find(' '));
        const bool with_id = std::count(first.begin(), first.end(), '-') == 2;
        const char* pid = line.c_str() + (with_id ? first.find('-') + 1 : 0);
        lines.push_back(LogLine{std::atoi(pid), line.substr(cut + 1)});
      }
    }
    return lines;
  }

  std::vector<std::string> LogTexts() const {
    std::vector<std::string> texts;
    for (const auto& line : Log()) texts.push_back(line.text);
    return texts;
  }

  int CountOf(const std::string& text) const {
    const auto texts = LogTexts();
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
  }

  // Waits until the line has been logged `times` times.
  bool WaitForLine(const std::string& text, int times = 1) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (Clock::now() < deadline) {
      if (CountOf(text) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string Stderr() const { return testing::ReadFile(folder_ / "stderr.txt"); }

 private:
  using Clock = std::chrono::steady_clock;

  void Place(const std::string& source) const {
    const fs::path target = fs::path(folder_.Path()) / fs::path(source).filename();
    std::error_code error;
    fs::create_hard_link(source, target, error);
    if (error) fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  }

  testing::TempFolder folder_;
};

// The wanted lines appear in this order (others may lie between).
inline ::testing::AssertionResult InOrder(const std::vector<std::string>& lines,
                                          const std::vector<std::string>& wanted) {
  auto at = lines.begin();
  for (const auto& line : wanted) {
    at = std::find(at, lines.end(), line);
    if (at == lines.end()) {
      std::string all;
      for (const auto& l : lines) all += "\n  " + l;
      return ::testing::AssertionFailure()
             << "\"" << line << "\" missing or out of order in:" << all;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// Waits for the child to end and answers its exit code (-1 when it did not end in time).
inline int ExitCodeOf(TProcess& process) {
  if (process.WaitFor(kPatienceMs) != TProcess::WaitResult::kObject0) return -1;
  return static_cast<int>(process.ExitCode());
}

}  // namespace qel::test
