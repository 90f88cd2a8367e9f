// The process information block: a named shared-memory area of 8196 bytes that belongs
// to one process ("CASTELWYNE_GLOBAL_PROCESS_INFO_" and the process id) and holds the
// process's call context text, which client calls send when no other context applies.
// Code in the process, or another process of the same user that knows the id, fills it.
//
// Layout: int32 little-endian length n, then n bytes of text (n at most 8192). A fresh
// block is all zeros: an empty text. A length outside 0..8192 reads as an empty text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/exception.h"
#include "platform/shared_memory.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EProcessInfoError, Exception);

class TProcessInfoBlock {
 public:
  static constexpr int64_t kSize = 8196;
  static constexpr int32_t kMaxText = 8192;

  static std::string ObjectName(int pid);
  // The running process's block, made on first use. When shared memory cannot be had,
  // the block lives in private memory (logged once) so that callers still work.
  static TProcessInfoBlock& Current();
  // The block of another process of this user; raises EProcessInfoError when there is none.
  static std::unique_ptr<TProcessInfoBlock> Open(int pid);

  // Removes the blocks of this user's processes that are gone (a process that ends at
  // once, or dies, leaves its block behind). Making the current block does this first.
  static void RemoveStaleBlocks();

  std::string ReadText() const;
  // Raises EProcessInfoError for texts over 8192 bytes.
  void WriteText(std::string_view text);
  uint8_t* Memory() const { return data_; }
  int Pid() const { return pid_; }

 private:
  TProcessInfoBlock(int pid, std::unique_ptr<platform::TSharedMemory> shared);
  static std::unique_ptr<TProcessInfoBlock> MakeCurrent();

  int pid_;
  std::unique_ptr<platform::TSharedMemory> shared_;
  std::vector<uint8_t> fallback_;  // used when there is no shared block
  uint8_t* data_;
};

}  // namespace qel
