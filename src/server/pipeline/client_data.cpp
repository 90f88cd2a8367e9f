/*
 * Carries a request's header, method name and context tags in step from two directions. A request
 * from the wire names a new parameter recordset after its header; one made inside the server fills
 * its header from the recordset's name through MakeLocalHeader. The context text is parsed into
 * tags only when ContextTags first needs them, and context_read_ tells whether the two still
 * match.
 */
#include "server/pipeline/client_data.h"

#include <limits>

#include "foundation/secure_random.h"

namespace qel {
namespace {

// Call ids of requests made inside the server: below 2^31 - 1, like the client's. A call
// may be cancelled by its id, so ids come from the system's generator.
int32_t RandomCallId() {
  return static_cast<int32_t>(SecureRandomBelow(std::numeric_limits<int32_t>::max()));
}

}  // namespace

TClientData::TClientData(const TqelCommandHeader& header, std::string context_text,
                         std::string peer)
    : owned_(std::make_unique<TqelRecordset>(TStructureKind::kParameters)),
      parameters_(owned_.get()),
      header_(header),
      context_text_(std::move(context_text)),
      peer_(std::move(peer)) {
  method_name_ = header_.MethodName();
  parameters_->SetName(method_name_);
}

// The parameters must not be null: MakeLocalHeader reads their name at once.
TClientData::TClientData(std::unique_ptr<TqelRecordset> parameters, std::string context_text)
    : owned_(std::move(parameters)),
      parameters_(owned_.get()),
      context_text_(std::move(context_text)) {
  MakeLocalHeader();
}

TClientData::TClientData(TqelRecordset& parameters, std::string context_text)
    : parameters_(&parameters), context_text_(std::move(context_text)) {
  MakeLocalHeader();
}

TClientData::~TClientData() = default;

const TqelTagBag& TClientData::ContextTags() const {
  if (!context_read_) {
    // An empty text skips the load, so without this the tags of a former text would remain.
    context_tags_.Clear();
    if (!context_text_.empty()) context_tags_.LoadFromString(context_text_);
    // Set only after the load, so a load that raises is tried again on the next call.
    context_read_ = true;
  }
  return context_tags_;
}

void TClientData::SetContext(TqelTagBag tags, std::string text) {
  context_tags_ = std::move(tags);
  context_text_ = std::move(text);
  context_read_ = true;
}

void TClientData::MakeLocalHeader() {
  header_.SetMethodName(parameters_->GetName());
  // Read back from the header, not the recordset: a name of 120 characters stays whole there but
  // is 100 long here.
  method_name_ = header_.MethodName();
  header_.SetCallId(RandomCallId());
  header_.SetInterfaceVersion(kAnyInterfaceVersion);
  header_.SetCallMode(0);
  header_.SetCompression(0);
}

bool TClientData::AcceptsInterfaceVersion(int32_t interface_version) const {
  const int32_t wanted = header_.InterfaceVersion();
  return wanted == kAnyInterfaceVersion || wanted == interface_version;
}

TClientData::TForwardScope::TForwardScope(TClientData& request)
    : request_(request), compression_(request.header_.Compression()) {
  request_.header_.SetCompression(0);
}

// Runs on an exception too, so the reply still finds the client's own compression byte.
TClientData::TForwardScope::~TForwardScope() { request_.header_.SetCompression(compression_); }

TErrorClientData::TErrorClientData(const TqelCommandHeader& header)
    : TClientData(header, std::string(), std::string()) {}

}  // namespace qel
