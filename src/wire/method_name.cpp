#include "wire/method_name.h"

namespace qel {
namespace {

// Moves the text before the first stop character out of rest (nothing without one).
std::string TakeBefore(std::string_view& rest, char stop) {
  const auto at = rest.find(stop);
  if (at == std::string_view::npos) return {};
  std::string taken(rest.substr(0, at));
  rest.remove_prefix(at + 1);
  return taken;
}

}  // namespace

std::string TMethodName::Library() const {
  return method.substr(0, method.find('.'));
}

TMethodName ParseMethodName(std::string_view text) {
  TMethodName name;
  name.address = TakeBefore(text, '@');
  name.data_source = TakeBefore(text, ':');
  name.method = text;
  return name;
}

}  // namespace qel
