// Registered window messages: a name turns into a message number in 0xC000..0xFFFF that
// stays the same for the life of the process. The number is derived from the name, so
// processes that register the same names get the same numbers. Names compare without
// case, and every name that begins with "ControlOfs" (the UI runtime's per-instance
// control-offset message) is one message, so repeated starts never consume new ones.
#pragma once

#include <cstdint>
#include <string_view>

namespace qel::platform {

// 0 when the name is empty or longer than 255 characters.
uint32_t RegisterWindowMessage(std::string_view name);

}  // namespace qel::platform
