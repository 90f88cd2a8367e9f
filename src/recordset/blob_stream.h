// Large field values (long text, binary values and nested recordsets stored with size 0)
// read and written as streams, so that they never need to be decoded into memory whole.
//
// A read-mode TqelBlobStream reads one value of a recordset in place: a value stored in a
// row straight from the recordset's data stream, a value set in the current row but not
// stored yet from the field's buffer (whichever row is current when it reads). Before
// the recordset changes its data it detaches its open blob streams (DetachBlobStreams):
// each copies its whole value into a private memory block and reads from that from then
// on, so a change never alters what an open stream reads. A write-mode stream collects
// the bytes of a new value in memory; storing them into the field is the business of its
// write handler, called when the stream is finished.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/byte_stream.h"
#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EqelBlobStreamError, Exception);

class TqelRecordset;

class TqelBlobStream : public TStream {
 public:
  static constexpr int32_t kReadMode = 0;
  static constexpr int32_t kWriteMode = 1;

  using TWriteHandler = std::function<void(TqelBlobStream& sender)>;

  // Registers the stream with the recordset. Write mode and buffer reads take the field's
  // index in field_or_position; data-stream reads take the position where the value's
  // bytes start and their count in size. Raises EqelBlobStreamError "Can not create a
  // read/write stream!" for another mode.
  TqelBlobStream(TqelRecordset& recordset, bool from_buffer, int32_t mode,
                 int64_t field_or_position, int32_t size = 0);
  // A read-only stream over bytes held elsewhere, which must outlive it.
  static std::unique_ptr<TqelBlobStream> CreateOnString(const char* memory, int32_t size);
  // Finishes the stream when Finish was not called; a failing write handler is not heard
  // of then, so callers that care call Finish themselves.
  ~TqelBlobStream() override;
  TqelBlobStream(const TqelBlobStream&) = delete;
  TqelBlobStream& operator=(const TqelBlobStream&) = delete;

  // Read mode: at most size - position bytes. Write mode: reads back what was written.
  int64_t Read(void* buffer, int64_t count) override;
  // Write mode and still attached only, else EqelBlobStreamError "Can not write to stream!".
  int64_t Write(const void* buffer, int64_t count) override;
  // Origins as usual; the end is the value's size. The position is not bounded.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override;
  // Write mode only, else EqelBlobStreamError "Can not set size of a read only stream!".
  void SetSize(int64_t size) override;

  // Write mode: the bytes written; read mode: the bytes held in memory. Raises Exception
  // "Can not access memory under read mode" when a read-mode stream holds none.
  const char* GetMemory();
  // Read mode: takes a private copy of the whole value and reads from it from then on
  // (the position stays). Either mode: leaves the recordset.
  void Detach();
  // Write mode, when something was written or the value is empty: calls the write handler
  // (once). Leaves the recordset either way; raises what the handler raises.
  void Finish();

  void SetOnWrite(TWriteHandler handler) { on_write_ = std::move(handler); }
  int32_t Mode() const { return mode_; }
  bool Modified() const { return modified_; }
  bool Attached() const { return recordset_ != nullptr; }
  // Write mode: the field the value is for.
  const std::string& FieldName() const { return field_name_; }
  int32_t FieldIndex() const { return static_cast<int32_t>(field_or_position_); }

 private:
  TqelBlobStream(const char* memory, int32_t size);

  int64_t ReadFromBuffer(void* buffer, int64_t count);
  int64_t ReadFromData(void* buffer, int64_t count);
  void Leave();

  int32_t mode_ = kReadMode;
  int64_t field_or_position_ = 0;
  TqelRecordset* recordset_ = nullptr;
  std::unique_ptr<TMemoryStream> memory_stream_;
  const char* memory_ = nullptr;
  int64_t position_ = 0;
  int64_t size_ = 0;
  TWriteHandler on_write_;
  std::string field_name_;
  bool modified_ = false;
  bool from_buffer_ = false;
  bool finished_ = false;
};

// Read mode: a stream over the named field's value in the current row, or null when the
// field is null. Write mode: a stream that collects a new value for the field. Raises
// Exception "Field <name> not found" for an unknown name, and EqelBlobStreamError for a
// mode other than 0 or 1.
std::unique_ptr<TqelBlobStream> CreateBlobStream(TqelRecordset& recordset,
                                                 std::string_view field_name, int32_t mode);

// The nested recordset stored in an R field of the current row, with the field's record
// definitions (the caller owns it). Raises Exception "Field <name> not found".
std::unique_ptr<TqelRecordset> GetNestedRecordset(TqelRecordset& recordset,
                                                  std::string_view field_name);

// Makes every blob stream open on the recordset keep a private copy of its value and
// leave the recordset. Whatever is about to change the recordset's data, or free it, calls
// this first.
void DetachBlobStreams(TqelRecordset& recordset);
// How many blob streams are open on the recordset.
int32_t OpenBlobStreamCount(TqelRecordset& recordset);

}  // namespace qel
