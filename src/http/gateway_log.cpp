/*
 * Sends trace lines to a named or default log and picks the configuration file, the shared one
 * winning over the program's own.
 */
#include "http/gateway_log.h"

#include <sys/stat.h>

#include "foundation/log_files.h"
#include "platform/program.h"

namespace qel {

void GatewayLog(int32_t level, std::string_view text, const std::string& log_name) {
  WriteLog(level, text, log_name.empty() ? std::string(kGatewayLogName) : log_name);
}

std::string GatewayConfigFileName() {
  const std::string shared = platform::ProgramFolder() + "qelODataGateway.conf";
  struct stat info {};
  if (::stat(shared.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return shared;
  std::string own = platform::ProgramPath();
  const size_t slash = own.rfind('/');
  const size_t dot = own.rfind('.');
  // A dot counts only after the last slash: "/opt/v1.2/gate" becomes "/opt/v1.2/gate.conf".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) own.resize(dot);
  return own + ".conf";
}

}  // namespace qel
