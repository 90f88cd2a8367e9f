/*
 * Keeps one context text per thread and picks the text a call carries, asking the context bridge
 * whether the thread is inside a request.
 */
#include "wire/call_context.h"

#include "foundation/context_bridge.h"
#include "foundation/process_info_block.h"

namespace qel {
namespace {

thread_local std::string thread_call_context;

}  // namespace

void SetThreadCallContext(const std::string& text) {
  thread_call_context = text;
}

const std::string& ThreadCallContext() {
  return thread_call_context;
}

ComPtr<IUnknown> GetBridgeContext() {
  return ContextBridge::Instance().GetContext();
}

bool InServerContext() {
  return GetBridgeContext().Get() != nullptr;
}

std::string CallContextText(const std::string* tag_bag_text) {
  // A given text wins even when empty, while an empty thread text falls through.
  if (tag_bag_text) return *tag_bag_text;
  if (!thread_call_context.empty()) return thread_call_context;
  if (InServerContext()) return {};
  return TProcessInfoBlock::Current().ReadText();
}

}  // namespace qel
