#include "multidim/storage/document_hold.h"

#include <map>
#include <mutex>

#include "foundation/ansi_case.h"
#include "foundation/log_files.h"
#include "foundation/xml_object_model.h"
#include "multidim/storage/meta_document.h"

namespace qel {

namespace {

// The reason each document was last refused for. A refused document leaves nothing in the
// cache, so every later use reads it again and meets the same reason until it is mended:
// the log says it once, and again only when the reason changes or the document was read
// well in between.
std::mutex g_refusals_lock;
std::map<std::string, std::string> g_refusals;

void LogRefusal(const std::string& name, const std::string& reason) {
  std::lock_guard guard(g_refusals_lock);
  std::string& last = g_refusals[AnsiUpperCase(name)];
  if (last == reason) return;
  last = reason;
  WriteLog(0, "MDMETA_DOCUMENT_REFUSED " + name + ":" + reason);
}

void ForgetRefusal(const std::string& name) {
  std::lock_guard guard(g_refusals_lock);
  if (!g_refusals.empty()) g_refusals.erase(AnsiUpperCase(name));
}

}  // namespace

TDocumentHold::TDocumentHold(IMDOMetaStorage& storage, const std::string& name,
                             std::string_view list_prefix, const std::string& open_name)
    : document_hold_("xml." + name), list_hold_(std::string(list_prefix) + name) {
  document_ = document_hold_.As<TxpObjModelEx>();
  extensions_ = list_hold_.As<TStringArray>();
  if (!extensions_) extensions_ = std::make_shared<TStringArray>();
  if (document_) return;
  try {
    Load(storage, open_name.empty() ? name : open_name);
  } catch (const EXMLError& error) {
    // The document is there but breaks the rules (not well-formed, bytes that are not in
    // its encoding, ...): it is refused, never read by a guess.
    LogRefusal(name, error.what());
    throw Exception("Erro carregando " + name + ":" + error.what(), error.ClassName());
  } catch (const Exception& error) {
    throw Exception("Erro carregando " + name + ":" + error.what(), error.ClassName());
  } catch (const std::exception& error) {
    throw Exception("Erro carregando " + name + ":" + error.what());
  }
  ForgetRefusal(name);
}

void TDocumentHold::Load(IMDOMetaStorage& storage, const std::string& name) {
  TStringArray extensions;
  const std::unique_ptr<TStream> stream = storage.Open(name, &extensions);
  if (!stream) throw MissingDocumentError(name);
  auto document = std::make_shared<TxpObjModelEx>();
  ParseMetaDocument(ReadMetaStream(*stream), *document);
  document_ = document;
  *extensions_ = std::move(extensions);
  document_hold_.Keep(document_);
  list_hold_.Keep(extensions_);
}

TDocumentHold::~TDocumentHold() {
  if (document_) document_->ClearLists();
  list_hold_.Put();
  document_hold_.Put();
}

}  // namespace qel
