/*
 * Drives a Python stub server through HTTP control calls on its own port and turns what it
 * recorded back into C++ structs. The methods that script replies, release them, set the sign-in
 * result or list requests build on loopbackHttpRequest(), which opens a new connection for each
 * call and reads until the peer closes it. No script or recorded request is kept on this side: the
 * state lives in the stub process, so requests() asks for it anew each time. Replies must be
 * queued before the code under test sends the request they are meant for.
 */
#include "tests/support/customer_api_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "tests/support/loopback_socket.h"

namespace pexamo::test {
namespace {

// Strips the blanks around a header value, so " 42 " gives begin 1, end 2 and the two characters
// "42". For a lone "\r", end is npos and the length wraps to 0, which still yields an empty
// string.
std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

// Host, Connection and Content-Length are written here, so `headers` should not carry them; names
// and values go out unescaped.
HttpReply loopbackHttpRequest(std::uint16_t port, const std::string& method,
                              const std::string& target, const std::string& body,
                              const std::map<std::string, std::string>& headers) {
  const LoopbackSocket socket;
  const sockaddr_in address = loopbackAddress(port);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), "connect");
  }
  // The limit holds for each recv(), not for the whole exchange: 30 seconds of silence end in a
  // system_error, while a slow but steady reply may take longer.
  timeval timeout{30, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  std::string request = method + " " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    // send() may take only part of the request, hence the offset. MSG_NOSIGNAL turns a peer that
    // has closed into an EPIPE error instead of a SIGPIPE that would kill the test process.
    const ssize_t n =
        ::send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "send");
    sent += static_cast<std::size_t>(n);
  }

  std::string response;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "recv");
    // The peer's close marks the end of the reply, which is why the request asks for "Connection:
    // close".
    if (n == 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }

  const auto headerEnd = response.find("\r\n\r\n");
  if (headerEnd == std::string::npos || response.compare(0, 5, "HTTP/") != 0) {
    throw std::system_error(std::make_error_code(std::errc::protocol_error), "no HTTP reply");
  }
  HttpReply reply;
  std::size_t lineStart = response.find("\r\n");
  reply.status = std::stoi(response.substr(response.find(' ') + 1, 3));
  // lineStart stays on the CRLF before the next header. For "HTTP/1.1 204 No Content\r\nA:
  // b\r\n\r\n" it starts at 23, reads "A: b" from 25 and moves to 29, which equals headerEnd and
  // ends the loop. A repeated header keeps its last value.
  while (lineStart < headerEnd) {
    const std::size_t next = response.find("\r\n", lineStart + 2);
    const std::string line = response.substr(lineStart + 2, next - lineStart - 2);
    if (const auto colon = line.find(':'); colon != std::string::npos) {
      reply.headers[asciiLowercase(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    lineStart = next;
  }
  reply.body = response.substr(headerEnd + 4);
  if (const auto length = reply.headers.find("content-length"); length != reply.headers.end()) {
    // The minimum only cuts surplus bytes; a bare resize() would pad a body that was cut short
    // with zero bytes and hide the loss.
    reply.body.resize(std::min(reply.body.size(), std::stoul(length->second)));
  }
  return reply;
}

CustomerApiServer::CustomerApiServer()
    : server_(PythonServerOptions{.script = "customer_api_stub.py", .name = "customer-api"}) {}

std::string CustomerApiServer::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

void CustomerApiServer::enqueueReply(const std::string& route, int status, const std::string& body,
                                     const std::string& contentType,
                                     const std::map<std::string, std::string>& headers) {
  postScript(route, status, body, contentType, headers, /*hold=*/false);
}

// A caller waiting through loopbackHttpRequest() gives up after its 30 seconds, before the stub's
// own minute is over.
void CustomerApiServer::enqueueHeldReply(const std::string& route, int status,
                                         const std::string& body) {
  postScript(route, status, body, "application/json", {}, /*hold=*/true);
}

void CustomerApiServer::release() {
  const auto reply = loopbackHttpRequest(port(), "POST", "/_stub/release");
  if (reply.status != 204) throw std::runtime_error("the stub refused to release held replies");
}

void CustomerApiServer::postScript(const std::string& route, int status, const std::string& body,
                                   const std::string& contentType,
                                   const std::map<std::string, std::string>& headers, bool hold) {
  // Each pair becomes a key of one JSON object, with `headers` nested as an object. `body` travels
  // as a JSON string, so dump() throws if it is not valid UTF-8.
  const nlohmann::json script{{"route", route},     {"status", status},
                              {"body", body},       {"content_type", contentType},
                              {"headers", headers}, {"hold", hold}};
  const auto reply = loopbackHttpRequest(port(), "POST", "/_stub/replies", script.dump());
  if (reply.status != 204) throw std::runtime_error("the stub refused a scripted reply");
}

void CustomerApiServer::setSignInResult(const std::string& accessToken,
                                        const std::string& userEmail) {
  const nlohmann::json data{{"access_token", accessToken}, {"user_email", userEmail}};
  const auto reply = loopbackHttpRequest(port(), "POST", "/_stub/sign_in", data.dump());
  if (reply.status != 204) throw std::runtime_error("the stub refused the sign-in result");
}

std::vector<CustomerApiRecordedRequest> CustomerApiServer::requests() const {
  const auto reply = loopbackHttpRequest(port(), "GET", "/_stub/requests");
  std::vector<CustomerApiRecordedRequest> out;
  // The array's order is kept, and at() throws on a missing field rather than leaving it empty.
  for (const auto& entry : nlohmann::json::parse(reply.body)) {
    CustomerApiRecordedRequest request;
    request.method = entry.at("method").get<std::string>();
    request.path = entry.at("path").get<std::string>();
    request.query = entry.at("query").get<std::string>();
    request.headers = entry.at("headers").get<std::map<std::string, std::string>>();
    request.body = entry.at("body").get<std::string>();
    out.push_back(std::move(request));
  }
  return out;
}

void CustomerApiServer::reset() {
  loopbackHttpRequest(port(), "POST", "/_stub/reset");
}

}  // namespace pexamo::test
