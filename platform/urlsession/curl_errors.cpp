/*
 * Translates libcurl's result codes into the URL error codes that the rest of the layer reports.
 */
#include "platform/urlsession/curl_errors.h"

#include <curl/curl.h>

namespace platform::detail {

// Several curl codes share one result, so the original code cannot be recovered from it.
URLErrorCode urlErrorCodeForCurl(int code) {
  switch (static_cast<CURLcode>(code)) {
    // Success has no error code of its own, so callers must test for it before calling this.
    case CURLE_OK:
      return URLErrorCode::unknown;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return URLErrorCode::unsupportedURL;
    case CURLE_URL_MALFORMAT:
      return URLErrorCode::badURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return URLErrorCode::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return URLErrorCode::cannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
      return URLErrorCode::timedOut;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_TOO_MANY_REDIRECTS:
      return URLErrorCode::badServerResponse;
    // The connection was made but the exchange broke off, unlike the connect failures above.
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2_STREAM:
      return URLErrorCode::networkConnectionLost;
    case CURLE_BAD_CONTENT_ENCODING:
      return URLErrorCode::cannotDecodeContentData;
    // curl reports a failed rewind when it must send the body again but cannot return to its
    // start.
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_READ_ERROR:
      return URLErrorCode::requestBodyStreamExhausted;
    case CURLE_FILESIZE_EXCEEDED:
      return URLErrorCode::dataLengthExceedsMaximum;
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
      return URLErrorCode::userAuthenticationRequired;
    // Kept apart from the TLS failures below, so a rejected certificate can be told from a failed
    // handshake or setup.
    case CURLE_PEER_FAILED_VERIFICATION:
      return URLErrorCode::serverCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return URLErrorCode::secureConnectionFailed;
    case CURLE_ABORTED_BY_CALLBACK:
      return URLErrorCode::cancelled;
    case CURLE_WRITE_ERROR:
      return URLErrorCode::cannotWriteToFile;
    case CURLE_OUT_OF_MEMORY:
      return URLErrorCode::unknown;
    // Catches each code not listed above, including ones added by later libcurl releases.
    default:
      return URLErrorCode::networkConnectionLost;
  }
}

}  // namespace platform::detail
