// The extensions registered with a library: for each target (an interface name
// "object.method" or a contract-type tag such as "[read]"), the extension interfaces
// whose fields and parameters are merged into the interfaces it names. Targets compare
// without case.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

class TQELInterface;

using TQELExtensionItems = std::vector<TQELInterface*>;

class TQELExtensions {
 public:
  void Add(std::string_view target, TQELInterface& extension);
  // The extensions of the target, or null.
  const TQELExtensionItems* Find(std::string_view target) const;
  void Clear() { items_.clear(); }
  std::size_t Count() const { return items_.size(); }

 private:
  std::map<std::string, TQELExtensionItems> items_;  // upper-case target -> extensions
};

}  // namespace qel
