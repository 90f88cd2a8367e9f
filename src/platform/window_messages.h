// Registered window messages: a name turns into a message number in 0xC000..0xFFFF that
// every process of the user on this machine shares. The numbers live in one table file of
// the runtime folder, so a name gets the same number in every process whatever else each
// of them registered before. Names compare without case, and every name that begins with
// "ControlOfs" (the UI runtime's per-instance control-offset message) is one message, so
// repeated starts never consume new ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::platform {

// 0 when the name is empty or longer than 255 characters, or when every number is taken.
uint32_t RegisterWindowMessage(std::string_view name);

// The same over a table file of the caller's choice (a test's own folder), without the
// process's memory of what it registered.
uint32_t RegisterWindowMessageIn(const std::string& table_file, std::string_view name);

}  // namespace qel::platform
