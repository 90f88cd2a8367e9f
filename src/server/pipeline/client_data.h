// One request as the server core carries it, whatever its origin: a package on a
// connection, a worker's pipe, a nested call, module initialization, the scheduler or the
// HTTP gateway. It holds the request's 132-byte command header (the reply goes out with
// the same header and its reply kind set), the call's context text (the client's tag bag
// in its serialized form), the peer text of the handler that received it, and the
// parameter rows.
//
// Header fields the server reads and writes: the call id (the request id of task lists and
// logs), the method name, the interface version (-1, or the version the method's interface
// must have), the reply kind (0 in a request; 1 a result follows, 2 an error text, 3 the
// client's cached result is current; a request arriving with 2 is read and dropped), the
// call mode (3: paged, the rows per reply being the default fetch limit) and the
// compression byte (kept from the request; 0 while the request is forwarded to a worker).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "recordset/recordset.h"
#include "wire/command_header.h"

namespace qel {

class TClientData {
 public:
  static constexpr uint8_t kPagedCallMode = 3;
  static constexpr int32_t kAnyInterfaceVersion = -1;

  // From the wire: the header as it came, and a new parameter recordset named by the
  // header's method name, owned by the request.
  TClientData(const TqelCommandHeader& header, std::string context_text, std::string peer);
  // Made inside the server, over parameters it owns: the method name is the recordset's
  // name cut to 100 characters, the call id a random number below 2^31 - 1; interface
  // version -1, call mode 0, compression 0.
  TClientData(std::unique_ptr<TqelRecordset> parameters, std::string context_text);
  // The same over parameters that stay the caller's and must outlive the request.
  TClientData(TqelRecordset& parameters, std::string context_text);
  virtual ~TClientData();
  TClientData(const TClientData&) = delete;
  TClientData& operator=(const TClientData&) = delete;

  TqelRecordset& Parameters() const { return *parameters_; }
  bool OwnsParameters() const { return owned_ != nullptr; }
  TqelCommandHeader& Header() { return header_; }
  const TqelCommandHeader& Header() const { return header_; }
  const std::string& ContextText() const { return context_text_; }
  void SetContextText(std::string text) {
    context_text_ = std::move(text);
    context_read_ = false;
  }
  // The context text read as tags: read on first use and again only after the text
  // changed, so that the steps of one call share one reading.
  const TqelTagBag& ContextTags() const;
  // The context as tags already read, with their text (which must be their form).
  void SetContext(TqelTagBag tags, std::string text);
  const std::string& Peer() const { return peer_; }
  // The method's default intent as the admission read it (-1: not read for this request),
  // so that the request's tags need no second look at the limits file.
  int32_t AdmissionIntent() const { return admission_intent_; }
  void SetAdmissionIntent(int32_t intent) { admission_intent_ = intent; }

  int32_t CallId() const { return header_.CallId(); }
  // The header's method name, read once: every step of the call asks for it.
  const std::string& MethodName() const { return method_name_; }
  // True when the request names no version or the interface's own.
  bool AcceptsInterfaceVersion(int32_t interface_version) const;
  bool IsPaged() const { return header_.CallMode() == kPagedCallMode; }
  // A request that arrives with the error reply kind carries nothing to run.
  bool IsDropped() const { return header_.ReplyKind() == TqelCommandHeader::kReplyError; }

  // Clears the compression byte while the request travels to a worker, and puts it back.
  class TForwardScope {
   public:
    explicit TForwardScope(TClientData& request);
    ~TForwardScope();
    TForwardScope(const TForwardScope&) = delete;
    TForwardScope& operator=(const TForwardScope&) = delete;

   private:
    TClientData& request_;
    uint8_t compression_;
  };

 private:
  void MakeLocalHeader();

  std::unique_ptr<TqelRecordset> owned_;
  TqelRecordset* parameters_;
  TqelCommandHeader header_;
  std::string method_name_;  // header_'s, kept in step with it
  std::string context_text_;
  mutable TqelTagBag context_tags_;  // context_text_ read, when context_read_
  mutable bool context_read_ = false;
  std::string peer_;
  int32_t admission_intent_ = -1;
};

// A request for a method the interface repository does not know: made from the wire
// header with empty peer and context text; the pipeline refuses it.
class TErrorClientData final : public TClientData {
 public:
  explicit TErrorClientData(const TqelCommandHeader& header);
};

// A request made for a method extension.
class TExtensionClientData final : public TClientData {
 public:
  using TClientData::TClientData;
};

}  // namespace qel
