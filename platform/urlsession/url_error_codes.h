// The platform's URL-loading error codes: one table with each code's number,
// its name and its localized description. The numbers are the platform's, so
// that callers who compare codes (retry policies, transports) keep working.
#pragma once

#include <span>
#include <string_view>

namespace platform {

enum class URLErrorCode : int {
  unknown = -1,
  cancelled = -999,
  badURL = -1000,
  timedOut = -1001,
  unsupportedURL = -1002,
  cannotFindHost = -1003,
  cannotConnectToHost = -1004,
  networkConnectionLost = -1005,
  dnsLookupFailed = -1006,
  httpTooManyRedirects = -1007,
  resourceUnavailable = -1008,
  notConnectedToInternet = -1009,
  redirectToNonExistentLocation = -1010,
  badServerResponse = -1011,
  userCancelledAuthentication = -1012,
  userAuthenticationRequired = -1013,
  zeroByteResource = -1014,
  cannotDecodeRawData = -1015,
  cannotDecodeContentData = -1016,
  cannotParseResponse = -1017,
  internationalRoamingOff = -1018,
  callIsActive = -1019,
  dataNotAllowed = -1020,
  requestBodyStreamExhausted = -1021,
  appTransportSecurityRequiresSecureConnection = -1022,
  fileDoesNotExist = -1100,
  fileIsDirectory = -1101,
  noPermissionsToReadFile = -1102,
  dataLengthExceedsMaximum = -1103,
  fileOutsideSafeArea = -1104,
  secureConnectionFailed = -1200,
  serverCertificateHasBadDate = -1201,
  serverCertificateUntrusted = -1202,
  serverCertificateHasUnknownRoot = -1203,
  serverCertificateNotYetValid = -1204,
  clientCertificateRejected = -1205,
  clientCertificateRequired = -1206,
  cannotLoadFromNetwork = -2000,
  cannotCreateFile = -3000,
  cannotOpenFile = -3001,
  cannotCloseFile = -3002,
  cannotWriteToFile = -3003,
  cannotRemoveFile = -3004,
  cannotMoveFile = -3005,
  downloadDecodingFailedMidStream = -3006,
  downloadDecodingFailedToComplete = -3007,
  backgroundSessionRequiresSharedContainer = -995,
  backgroundSessionInUseByAnotherProcess = -996,
  backgroundSessionWasDisconnected = -997,
};

struct URLErrorCodeInfo {
  URLErrorCode code;
  std::string_view name;
  std::string_view description;
};

std::span<const URLErrorCodeInfo> allURLErrorCodes();
// The table entry of a code; nullptr for a number the table does not know.
const URLErrorCodeInfo* urlErrorCodeInfo(int code);
// "cancelled", "timedOut", ...; "unknown" for numbers outside the table.
std::string_view urlErrorCodeName(int code);

}  // namespace platform
