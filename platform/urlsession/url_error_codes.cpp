/*
 * Holds the one table that ties each URL-loading error code to its name and description, and the
 * lookups over it. urlErrorCodeInfo does the search and urlErrorCodeName builds on it, while
 * allURLErrorCodes hands out the whole table for iteration. The table is a compile-time constant,
 * so the functions share no changing state and can be called from several threads without a lock.
 * Pointers, spans and string views taken from it stay valid as long as the program runs.
 */
#include "platform/urlsession/url_error_codes.h"

#include <algorithm>
#include <array>

namespace platform {
namespace {

using C = URLErrorCode;
// The array's length is deduced from the entries, so a new row needs no count to be updated. Rows
// follow the order of the enum, with one row per enumerator. The compiler does not check that: an
// enumerator added without a row still builds, but its lookup gives nullptr and URLError then
// describes it as "unknown error". The texts for -1201 to -1204 must stay whole sentences with a
// full stop, because URLError::localizedDescription appends another sentence to them. Descriptions
// are not unique, as -3006 and -3007 share one, so compare codes and not texts.
constexpr std::array kTable{
    URLErrorCodeInfo{C::unknown, "unknown", "unknown error"},
    URLErrorCodeInfo{C::cancelled, "cancelled", "cancelled"},
    URLErrorCodeInfo{C::badURL, "badURL", "bad URL"},
    URLErrorCodeInfo{C::timedOut, "timedOut", "The request timed out."},
    URLErrorCodeInfo{C::unsupportedURL, "unsupportedURL", "unsupported URL"},
    URLErrorCodeInfo{C::cannotFindHost, "cannotFindHost",
                     "A server with the specified hostname could not be found."},
    URLErrorCodeInfo{C::cannotConnectToHost, "cannotConnectToHost",
                     "Could not connect to the server."},
    URLErrorCodeInfo{C::networkConnectionLost, "networkConnectionLost",
                     "The network connection was lost."},
    URLErrorCodeInfo{C::dnsLookupFailed, "dnsLookupFailed", "The DNS lookup failed."},
    URLErrorCodeInfo{C::httpTooManyRedirects, "httpTooManyRedirects", "too many HTTP redirects"},
    URLErrorCodeInfo{C::resourceUnavailable, "resourceUnavailable",
                     "The requested resource is unavailable."},
    URLErrorCodeInfo{C::notConnectedToInternet, "notConnectedToInternet",
                     "The Internet connection appears to be offline."},
    URLErrorCodeInfo{C::redirectToNonExistentLocation, "redirectToNonExistentLocation",
                     "redirected to nowhere"},
    URLErrorCodeInfo{C::badServerResponse, "badServerResponse", "bad server response"},
    URLErrorCodeInfo{C::userCancelledAuthentication, "userCancelledAuthentication",
                     "The user canceled authentication."},
    URLErrorCodeInfo{C::userAuthenticationRequired, "userAuthenticationRequired",
                     "The user must authenticate to access this resource."},
    URLErrorCodeInfo{C::zeroByteResource, "zeroByteResource", "zero byte resource"},
    URLErrorCodeInfo{C::cannotDecodeRawData, "cannotDecodeRawData", "cannot decode raw data"},
    URLErrorCodeInfo{C::cannotDecodeContentData, "cannotDecodeContentData",
                     "cannot decode content data"},
    URLErrorCodeInfo{C::cannotParseResponse, "cannotParseResponse", "cannot parse response"},
    URLErrorCodeInfo{C::internationalRoamingOff, "internationalRoamingOff",
                     "International roaming is currently off."},
    URLErrorCodeInfo{C::callIsActive, "callIsActive",
                     "A data connection cannot be established since a call is currently active."},
    URLErrorCodeInfo{C::dataNotAllowed, "dataNotAllowed",
                     "A data connection is not currently allowed."},
    URLErrorCodeInfo{C::requestBodyStreamExhausted, "requestBodyStreamExhausted",
                     "request body stream exhausted"},
    URLErrorCodeInfo{C::appTransportSecurityRequiresSecureConnection,
                     "appTransportSecurityRequiresSecureConnection",
                     "The resource could not be loaded because the App Transport Security policy "
                     "requires the use of a secure connection."},
    URLErrorCodeInfo{C::fileDoesNotExist, "fileDoesNotExist",
                     "The requested URL was not found on this server."},
    URLErrorCodeInfo{C::fileIsDirectory, "fileIsDirectory", "file is directory"},
    URLErrorCodeInfo{C::noPermissionsToReadFile, "noPermissionsToReadFile",
                     "The file could not be read because you don't have permission to view it."},
    URLErrorCodeInfo{C::dataLengthExceedsMaximum, "dataLengthExceedsMaximum",
                     "resource exceeds maximum size"},
    URLErrorCodeInfo{C::fileOutsideSafeArea, "fileOutsideSafeArea",
                     "The file is outside the area that may be read."},
    URLErrorCodeInfo{C::secureConnectionFailed, "secureConnectionFailed",
                     "An SSL error has occurred and a secure connection to the server cannot be "
                     "made."},
    URLErrorCodeInfo{C::serverCertificateHasBadDate, "serverCertificateHasBadDate",
                     "The certificate for this server has expired."},
    URLErrorCodeInfo{C::serverCertificateUntrusted, "serverCertificateUntrusted",
                     "The certificate for this server is invalid."},
    URLErrorCodeInfo{C::serverCertificateHasUnknownRoot, "serverCertificateHasUnknownRoot",
                     "The certificate for this server was signed by an unknown certifying "
                     "authority."},
    URLErrorCodeInfo{C::serverCertificateNotYetValid, "serverCertificateNotYetValid",
                     "The certificate for this server is not yet valid."},
    URLErrorCodeInfo{C::clientCertificateRejected, "clientCertificateRejected",
                     "The server did not accept the certificate."},
    URLErrorCodeInfo{C::clientCertificateRequired, "clientCertificateRequired",
                     "The server requires a client certificate."},
    URLErrorCodeInfo{C::cannotLoadFromNetwork, "cannotLoadFromNetwork",
                     "The request could not be satisfied without loading from the network."},
    URLErrorCodeInfo{C::cannotCreateFile, "cannotCreateFile", "cannot create file"},
    URLErrorCodeInfo{C::cannotOpenFile, "cannotOpenFile", "cannot open file"},
    URLErrorCodeInfo{C::cannotCloseFile, "cannotCloseFile", "failure occurred while closing file"},
    URLErrorCodeInfo{C::cannotWriteToFile, "cannotWriteToFile", "cannot write file"},
    URLErrorCodeInfo{C::cannotRemoveFile, "cannotRemoveFile", "cannot remove file"},
    URLErrorCodeInfo{C::cannotMoveFile, "cannotMoveFile", "cannot move file"},
    URLErrorCodeInfo{C::downloadDecodingFailedMidStream, "downloadDecodingFailedMidStream",
                     "download decoding failed"},
    URLErrorCodeInfo{C::downloadDecodingFailedToComplete, "downloadDecodingFailedToComplete",
                     "download decoding failed"},
    URLErrorCodeInfo{C::backgroundSessionRequiresSharedContainer,
                     "backgroundSessionRequiresSharedContainer",
                     "The shared container identifier of the URL session configuration is needed "
                     "but has not been set."},
    URLErrorCodeInfo{C::backgroundSessionInUseByAnotherProcess,
                     "backgroundSessionInUseByAnotherProcess",
                     "The background URL session is already in use by another process."},
    URLErrorCodeInfo{C::backgroundSessionWasDisconnected, "backgroundSessionWasDisconnected",
                     "The background URL session was disconnected."},
};

}  // namespace

// The span views the table itself and copies nothing. Its order is that of the rows, not of the
// numbers: it begins with -1, -999, -1000 and ends with -995, -996, -997.
std::span<const URLErrorCodeInfo> allURLErrorCodes() {
  return kTable;
}

// Takes a plain int rather than the enum, so a number from elsewhere can be tested without first
// being cast to a code. For example, -1001 stops at the fourth row, timedOut, while 0 matches no
// row and gives nullptr.
const URLErrorCodeInfo* urlErrorCodeInfo(int code) {
  // A linear scan, because the rows are not sorted by number and a binary search would miss
  // entries. If two rows ever had the same code, the first would win.
  const auto it = std::find_if(kTable.begin(), kTable.end(), [&](const URLErrorCodeInfo& i) {
    return static_cast<int>(i.code) == code;
  });
  // The end iterator must not be dereferenced, so the miss is handled first. On a hit, &*it turns
  // the iterator into a plain pointer to the row.
  return it == kTable.end() ? nullptr : &*it;
}

// The result "unknown" is ambiguous: it is the name of code -1 and also the answer for a number
// without a row, such as 0. A caller that must tell the two apart should test urlErrorCodeInfo for
// nullptr.
std::string_view urlErrorCodeName(int code) {
  const auto* info = urlErrorCodeInfo(code);
  return info ? info->name : std::string_view("unknown");
}

}  // namespace platform
