// The select by key of the drivers that hold the broker against the database it serves:
// one attachment, transaction and prepared statement per client, executed for a key and
// fetched per call, every column read, through the Firebird client library directly (an
// embedded database file, or a server's database as "host/port:path"). Header-only.
#pragma once

#include <ibase.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "db/firebird/fb_client.h"

namespace qel::bench {

constexpr char kSelect[] = "select ID, NAME, CITY from CUSTOMERS where ID = ?";

class DirectSelect {
 public:
  // A password only for a server that asks for one.
  explicit DirectSelect(const std::string& database, const std::string& password = {}) {
    auto* dpb = FbUtil()->getXpbBuilder(&status_, Firebird::IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&status_, isc_dpb_user_name, "SYSDBA");
    if (!password.empty()) dpb->insertString(&status_, isc_dpb_password, password.c_str());
    dpb->insertString(&status_, isc_dpb_lc_ctype, "NONE");
    attachment_ = FbProvider()->attachDatabase(&status_, database.c_str(),
                                               dpb->getBufferLength(&status_),
                                               dpb->getBuffer(&status_));
    dpb->dispose();
    status_.Check();
    const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_read_committed, isc_tpb_rec_version,
                                 isc_tpb_wait};
    transaction_ = attachment_->startTransaction(&status_, sizeof tpb, tpb);
    status_.Check();
    statement_ = attachment_->prepare(&status_, transaction_, 0, kSelect, 3,
                                      Firebird::IStatement::PREPARE_PREFETCH_METADATA);
    status_.Check();
    in_ = statement_->getInputMetadata(&status_);
    out_ = statement_->getOutputMetadata(&status_);
    status_.Check();
    in_buffer_.resize(in_->getMessageLength(&status_));
    out_buffer_.resize(out_->getMessageLength(&status_));
    key_offset_ = in_->getOffset(&status_, 0);
    key_null_offset_ = in_->getNullOffset(&status_, 0);
    status_.Check();
  }
  ~DirectSelect() {
    FbStatus status;
    if (in_ != nullptr) in_->release();
    if (out_ != nullptr) out_->release();
    if (statement_ != nullptr) statement_->free(&status);
    if (transaction_ != nullptr) transaction_->commit(&status);
    if (attachment_ != nullptr) attachment_->detach(&status);
  }
  DirectSelect(const DirectSelect&) = delete;
  DirectSelect& operator=(const DirectSelect&) = delete;

  int64_t Run(int32_t key) {
    std::memcpy(in_buffer_.data() + key_offset_, &key, sizeof key);
    std::memset(in_buffer_.data() + key_null_offset_, 0, 2);
    auto* cursor =
        statement_->openCursor(&status_, transaction_, in_, in_buffer_.data(), out_, 0);
    if (cursor == nullptr) return -1;
    int64_t rows = 0;
    const unsigned count = out_->getCount(&status_);
    while (cursor->fetchNext(&status_, out_buffer_.data()) == Firebird::IStatus::RESULT_OK) {
      for (unsigned k = 0; k < count; ++k) sum_ += out_buffer_[out_->getOffset(&status_, k)];
      ++rows;
    }
    cursor->close(&status_);
    return status_.Failed() ? -1 : rows;
  }

 private:
  FbStatus status_;
  Firebird::IAttachment* attachment_ = nullptr;
  Firebird::ITransaction* transaction_ = nullptr;
  Firebird::IStatement* statement_ = nullptr;
  Firebird::IMessageMetadata* in_ = nullptr;
  Firebird::IMessageMetadata* out_ = nullptr;
  std::vector<unsigned char> in_buffer_, out_buffer_;
  unsigned key_offset_ = 0, key_null_offset_ = 0;
  int64_t sum_ = 0;
};

}  // namespace qel::bench
