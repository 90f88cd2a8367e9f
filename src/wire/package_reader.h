// The stream through which commands, text messages, recordsets, file requests and file
// data are taken out of a package. Items whose command asked for compression arrive as
// chunks (int32 length, one block of the block codec) that are decoded one at a time;
// one Read never crosses a chunk.
//
// Nothing is allocated from a length the peer sends before the bytes have arrived: texts
// and blocks grow piece by piece, a chunk longer than any block that fits the chunk buffer
// is refused, and recordsets are copied item by item into a stream of the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/block_codec.h"
#include "recordset/recordset.h"
#include "stream/remote_stream.h"
#include "wire/command_header.h"
#include "wire/file_request.h"
#include "wire/package.h"

namespace qel {

class TqelPackageReader : public TqelRemoteStream {
 public:
  // Reports the percentage of a file transfer; go_on is not acted upon.
  using TProgressEvent = std::function<void(TqelPackageReader& sender, int32_t percent,
                                            bool& go_on)>;

  // The chunk buffer holds this much until the first chunk has been handed out, three
  // times as much afterwards (the first chunk of an item is always small). The buffers
  // themselves are the package's (see TqelReaderWorkspace), taken for the reader's life.
  static constexpr int32_t kFirstChunkBuffer = 4106;
  static constexpr int32_t kChunkBuffer = 3 * kFirstChunkBuffer;

  // The package is not owned; it must outlive the reader.
  explicit TqelPackageReader(TqelPackage& package);
  // Ends a command still open and gives the package's workspace back.
  ~TqelPackageReader() override;
  TqelPackageReader(const TqelPackageReader&) = delete;
  TqelPackageReader& operator=(const TqelPackageReader&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  // Read-only: raises EPackageError "Can't write to this stream (TqelPackageWriter.Read)".
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetSize(int64_t size) override;

  // True at marker 1002, false at an end marker (1004, 1005); any other marker raises
  // EPackageError "Inconsistent package communication".
  bool HasNextCommand();
  // The header and context text of the command whose marker HasNextCommand took. The
  // package stays locked until EndCommand; this reader relays its progress meanwhile.
  void ReadCommand(TqelCommandHeader& header, std::string& context);
  void EndCommand();
  // Marker 1000 and the text; returns its length.
  int32_t ReadTextMessage(std::string& text);
  // The recordset of marker 1001 or 1006. Its form is first taken whole, in bounded
  // pieces, then loaded with definitions accepted; a recordset without a name is named
  // after the command's method. On failure the recordset is left empty. No recordset
  // raises EPackageError "Recordset needed at TqelPackageReader.ReadCommandAsRecordset".
  void ReadCommandAsRecordset(TqelRecordset* recordset);
  // The recordset form of marker 1001 or 1006, copied into the destination from its
  // version byte on (a form naming temporary files only when accepted). Progress is
  // reported as the form's blocks arrive.
  void ReadCommandAsRecordsetForm(TStream& destination);
  // The 268 bytes after "QLFT".
  void ReadFileRequest(TqelFileRequest& request);
  // A file data item appended to the stream. A text message in its place raises
  // ERemoteFileError with the peer's text.
  void ReadFileData(TStream& stream, int32_t& offset, bool compressed, int32_t& length);

  // Whether recordset forms that name temporary files instead of carrying their rows are
  // taken (off: they are refused). Only processes of one machine may exchange them.
  void SetAcceptFileForms(bool accept) { accept_file_forms_ = accept; }
  bool AcceptFileForms() const { return accept_file_forms_; }
  void SetOnProgress(TProgressEvent handler) { on_progress_ = std::move(handler); }
  const TqelCommandHeader& Header() const { return header_; }

  // Called by the package (the keep-alive hook of its waits) while this reader is the
  // head of its chain.
  void RelayProgress(int32_t percent) { ReportProgress(percent); }

 private:
  int64_t ReadChunk(char* bytes, int64_t count);
  int32_t ReadInt32Item();
  void CopyInto(TStream& stream, int64_t count);
  void EndCompressedItem();
  void ReportProgress(int32_t percent);

  TqelPackage& package_;
  TqelCommandHeader header_;
  bool compress_allowed_ = false;
  bool compressed_now_ = false;
  bool accept_file_forms_ = false;
  TqelReaderWorkspace* workspace_;
  std::unique_ptr<TqelReaderWorkspace> own_workspace_;  // when the package's was taken
  std::string_view decoded_;
  std::size_t decoded_at_ = 0;
  int32_t chunk_buffer_ = kFirstChunkBuffer;
  int64_t progress_total_ = 0;
  int64_t progress_done_ = 0;
  bool progress_on_ = false;
  TProgressEvent on_progress_;
  TqelPackageReader* previous_relay_ = nullptr;
  int32_t open_commands_ = 0;
};

}  // namespace qel
