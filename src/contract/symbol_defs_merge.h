// Merges one definition set into another, the way the repository joins contracts:
// an extension interface into the interface it extends (mode 0), or an extension
// interface taking in the interface it is based on (mode 1). Missing groups and
// definitions are copied, orders are made room for, and inline lookup lists are joined.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qel {

class TQELCustomSymbolDefs;

enum class TQELMergeMode : uint8_t {
  kExtension = 0,  // the source extends the target
  kBase = 1,       // the target, an extension interface, takes in its base (the source)
};

// source_library: the library of the source set; a copied definition whose LookupStruct
// names an interface of that library (as in_source_library answers) gets the library's
// name in front.
void MergeSymbolDefs(const TQELCustomSymbolDefs& source, TQELCustomSymbolDefs& target,
                     TQELMergeMode mode, const std::string& source_library,
                     const std::function<bool(std::string_view)>& in_source_library);

}  // namespace qel
