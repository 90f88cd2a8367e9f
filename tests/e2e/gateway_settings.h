// The HTTP gateway's settings file in a test broker's folder: its ports, who may call
// without a login, the data sources it serves and what a suite adds (cross-origin
// callers, routes). Written before the broker starts, which reads it once.
#pragma once

#include <cstdint>
#include <string>

#include "platform/temp_folder.h"

namespace qel::test {

inline constexpr char kGatewaySettingsFile[] = "qelODataGateway.conf";

struct GatewaySettings {
  int32_t port = 0;         // the plain port
  int32_t secure_port = 0;  // 0: no secure port
  std::string address{};    // the one address listened on; "": every address
  std::string listener{};   // further attributes of <listener> (maxbody="...")
  // Anonymous callers reach nothing, not even the methods the gateway would open to them.
  bool closed_to_anonymous = false;
  std::string authentication{};  // further attributes of <authentication>
  bool sample_alias = true;      // the gateway serves the data source "sample" by its alias
  std::string elements{};        // further elements of <gateway> (<cors>, <routes>)
};

inline std::string GatewaySettingsPath(const std::string& folder) {
  return folder + "/" + kGatewaySettingsFile;
}

inline std::string GatewaySettingsText(const GatewaySettings& settings) {
  std::string text = "<gateway><listener port=\"" + std::to_string(settings.port) +
                     "\" secureport=\"" + std::to_string(settings.secure_port) + "\"";
  if (!settings.address.empty()) text += " address=\"" + settings.address + "\"";
  if (!settings.listener.empty()) text += " " + settings.listener;
  text += "/><authentication datasource=\"sample\"";
  if (settings.closed_to_anonymous) text += " allowanonymous=\"false\" anonymousmethods=\"\"";
  if (!settings.authentication.empty()) text += " " + settings.authentication;
  text += "/>";
  if (settings.sample_alias) text += "<datasources aliases=\"sample\"/>";
  return text + settings.elements + "</gateway>";
}

inline void WriteGatewaySettings(const std::string& folder, const GatewaySettings& settings) {
  testing::WriteFile(GatewaySettingsPath(folder), GatewaySettingsText(settings));
}

}  // namespace qel::test
