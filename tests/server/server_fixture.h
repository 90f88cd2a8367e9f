// What the server's tests share: a temporary folder that holds the settings file and
// receives the logs, a data pool that records what the server asks of it, and the log
// text read back in line order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log_files.h"
#include "foundation/server_settings.h"
#include "platform/temp_folder.h"
#include "server/seams/data_pool_services.h"

namespace qel::test {

// Records every call by name (with its argument where it has one).
class RecordingDataPool final : public TDataPoolServices {
 public:
  explicit RecordingDataPool(std::shared_ptr<std::vector<std::string>> calls)
      : calls_(std::move(calls)) {}

  void Start() override { Note("Start"); }
  ComPtr<IqelDataPool> CreateDataPool(TqelCaller*, TqelRVersioner*, int32_t) override {
    Note("CreateDataPool");
    return {};
  }
  void SetIsWorkerProcess(bool worker) override { Note("SetIsWorkerProcess", worker); }
  void SetCleanupOnFirstConnection(bool cleanup) override {
    Note("SetCleanupOnFirstConnection", cleanup);
  }
  void FlushDataPools(bool mark) override { Note("FlushDataPools", mark); }
  void CloseAllPooledConnections() override { Note("CloseAllPooledConnections"); }
  void ReopenChangeLogFiles() override { Note("ReopenChangeLogFiles"); }
  void FlushChangeLogs() override { Note("FlushChangeLogs"); }
  void CloseChangeLogFiles() override { Note("CloseChangeLogFiles"); }
  void AddEvolveListener(INotifyDataPoolEvolve*) override { Note("AddEvolveListener"); }
  void RemoveEvolveListener(INotifyDataPoolEvolve*) override { Note("RemoveEvolveListener"); }

 private:
  void Note(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_->push_back(call);
  }
  void Note(const std::string& call, bool value) { Note(call + (value ? "(true)" : "(false)")); }

  std::mutex lock_;
  std::shared_ptr<std::vector<std::string>> calls_;
};

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A master that starts listens on loopback only.
    ::setenv("QEL_LISTEN_ADDRESS", "127.0.0.1", 1);
    SetLogFolder(folder_.Path());
    UseSettings("");
    RegisterDataPoolServices(std::make_unique<RecordingDataPool>(calls_));
  }
  void TearDown() override {
    RegisterDataPoolServices(nullptr);
    FlushAsyncLogWriter(10000);
    CloseAllLogs();
  }

  // Settings of section SERVER, one "key=value" per line.
  void UseSettings(const std::string& lines) {
    testing::WriteFile(folder_ / "qelserver.ini", "[SERVER]\n" + lines);
    TqelServerCfg::ReadServerSettings(folder_.Path());
  }

  // Every line written so far, in order, without the process and time columns.
  std::vector<std::string> LogLines() {
    FlushAsyncLogWriter(10000);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.Path())) {
      if (entry.path().extension() == ".txt") files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const auto& file : files) {
      const std::string text = testing::ReadFile(file);
      std::size_t start = 0;
      for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos;
           start = end + 2) {
        const std::string line = text.substr(start, end - start);
        // "pid-tid mm/dd/yy hh:nn:ss:zzz text"
        std::size_t cut = line.find(' ');
        for (int i = 0; i < 2 && cut != std::string::npos; ++i) cut = line.find(' ', cut + 1);
        lines.push_back(cut == std::string::npos ? line : line.substr(cut + 1));
      }
    }
    return lines;
  }

  std::vector<std::string> Calls() const { return *calls_; }
  void ClearCalls() { calls_->clear(); }

  testing::TempFolder folder_;
  std::shared_ptr<std::vector<std::string>> calls_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace qel::test
