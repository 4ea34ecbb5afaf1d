/*
 * Installs a libcurl callback that creates each socket with the family, type and protocol libcurl
 * chose.
 */
#include "platform/urlsession/close_on_exec_sockets.h"

#include <curl/curl.h>
#include <sys/socket.h>

namespace platform {
namespace {

curl_socket_t openCloseOnExec(void*, curlsocktype, curl_sockaddr* address) {
  // Setting the flag at creation leaves no gap in which another thread could fork and exec.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

void openSocketsCloseOnExec(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, openCloseOnExec);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, nullptr);
}

}  // namespace platform
