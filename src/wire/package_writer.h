// The stream through which commands, text messages, recordsets, file data and locator
// questions are put into a package. Commands whose header asks for compression carry
// their recordsets as compressed chunks: each Write is cut into pieces of at most 10240
// bytes, and each piece goes out as an int32 length and one block of the block codec.
// With a process bandwidth limit, every Write goes out at once and is throttled.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "foundation/block_codec.h"
#include "recordset/recordset.h"
#include "stream/remote_stream.h"
#include "wire/bandwidth_control.h"
#include "wire/command_header.h"
#include "wire/file_request.h"
#include "wire/package.h"

namespace qel {

class TqelPackageWriter : public TqelRemoteStream {
 public:
  static constexpr int32_t kChunkInput = 10240;
  static constexpr int32_t kFileFlushTimeout = 15000;

  // The package is not owned.
  explicit TqelPackageWriter(TqelPackage& package);
  // Ends a command still open.
  ~TqelPackageWriter() override;
  TqelPackageWriter(const TqelPackageWriter&) = delete;
  TqelPackageWriter& operator=(const TqelPackageWriter&) = delete;

  // Write-only: raises EPackageError "Cant read from this stream (TqelPackageWriter.Read)".
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetSize(int64_t size) override;
  // Restarts the bandwidth meter.
  void BeginTransfer() override;
  // 10230 while compressing, else 4096.
  int32_t GetBlockSize() override;

  // Marker 1002, the header, marker 1003 and the context text; starts the package when
  // none is open. The package stays locked and the transfer counted until EndCommand.
  void WriteCommand(const TqelCommandHeader& header, std::string_view context);
  void EndCommand();
  // Marker 1000 and the text as a block.
  void WriteTextMessage(std::string_view text);
  // The recordset in its stream form: marker 1006 and compressed chunks when the command
  // asks for compression, else marker 1001 and the form. The form carries the definitions
  // (flags 0x05) when asked to or when they are the recordset's own, and names the spill
  // files instead of carrying the rows (0x08) in the file form, which only the local
  // worker channel takes. No recordset raises EPackageError "Recordset needed at
  // TqelPackageWriter.WriteCommandAsRecordset".
  void WriteCommandAsRecordset(TqelRecordset* recordset, bool with_definitions,
                               bool file_form);
  // The same for a form already held in a stream (from its position).
  void WriteCommandAsRecordsetForm(TStream& form);

  // "QLFT" at the outermost level; nested transfers share it.
  void BeginFileTransfer();
  // Sends everything when the outermost transfer ends.
  void EndFileTransfer();
  void WriteFileRequest(const TqelFileRequest& request);
  // Marker 1008, the offset, the length and the bytes of the stream that the request
  // asks for (length 0 or past the end: up to the end).
  void WriteFileData(TStream& stream, const TqelFileRequest& request, bool compressed);
  // "QLLS", the text as a text message, sent at once.
  void WriteLocatorRequest(std::string_view text);
  void Flush();

  const TqelCommandHeader& Header() const { return header_; }
  bool CompressAllowed() const { return compress_allowed_; }

 private:
  int64_t WriteChunks(const char* bytes, int64_t count);
  void WriteRecordsetItem(const std::function<void()>& write_form);

  TBandWidthControl bandwidth_;
  TqelPackage& package_;
  TqelCommandHeader header_;
  bool compress_allowed_ = false;
  bool compressing_ = false;
  TBlockCompressor compressor_;
  int32_t file_nesting_ = 0;
  int32_t open_commands_ = 0;
};

}  // namespace qel
