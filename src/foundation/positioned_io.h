// Whole reads and writes at a file offset for the stores that keep fixed-layout records
// (the B-tree, the transaction log): the loops around pread/pwrite, EINTR and short
// transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel {

// Up to `size` bytes from `offset`; fewer only at the end of the file.
std::string ReadFileAt(int fd, int64_t offset, int64_t size);
// All of `size` bytes at `offset`, or EOSError naming the file.
void WriteFileAt(int fd, const char* data, size_t size, int64_t offset, const std::string& name);
inline void WriteFileAt(int fd, const std::string& bytes, int64_t offset, const std::string& name) {
  WriteFileAt(fd, bytes.data(), bytes.size(), offset, name);
}
// The file's data on disk, or EOSError naming the file.
void SyncFileData(int fd, const std::string& name);
int64_t FileSizeOf(int fd);

}  // namespace qel
