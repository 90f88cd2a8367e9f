// The gateway's own trace log and the file it reads its configuration from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel {

inline constexpr const char* kGatewayLogName = "HTTP_ODATA";

// Writes a line to the named log, or to the gateway's log when no name is given.
void GatewayLog(int32_t level, std::string_view text, const std::string& log_name = {});

// "qelODataGateway.conf" in the program's folder when that file exists, otherwise the
// program's own path with its extension (if any) replaced by ".conf".
std::string GatewayConfigFileName();

}  // namespace qel
