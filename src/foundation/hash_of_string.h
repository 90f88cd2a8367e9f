// The string hash used to build names of objects shared between processes (the trace
// logs' mutex names) and by the hash containers.
#pragma once

#include <cstdint>
#include <string_view>

namespace qel {

// SuperFastHash over every byte of the text; 0 for an empty text.
uint32_t HashOfString(std::string_view text);

}  // namespace qel
