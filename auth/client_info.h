// ClientInfo: who signs in, or which app a child-session code is for.
#pragma once

#include <optional>
#include <string>

namespace varnel::auth {

// The identity of a client of the account API. A plain value.
struct ClientInfo {
  // The device's hardware identifier, sent as "device_id" and "hardware_uuid".
  std::string deviceID;
  // The OAuth client identifier, sent as "client_id".
  std::string clientID;
  // The client app's bundle identifier; followed by "://auth/callback" it is
  // the OAuth redirect URL.
  std::string bundleID;

  ClientInfo() = default;
  // Without a client identifier the bundle identifier stands in for it.
  ClientInfo(std::string deviceID, std::optional<std::string> clientID, std::string bundleID)
      : deviceID(std::move(deviceID)),
        clientID(clientID ? std::move(*clientID) : bundleID),
        bundleID(std::move(bundleID)) {}

  bool operator==(const ClientInfo&) const = default;
};

}  // namespace varnel::auth
