#include "tests/support/account_api_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "tests/support/loopback_socket.h"
#include "tests/support/peer.h"

namespace pexamo::test {
namespace {

// Waits for the socket with a generous limit, so a silent peer fails the test
// instead of hanging it.
void waitFor(int fd, short events) {
  pollfd entry{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&entry, 1, 30000);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) throw std::runtime_error("account API stand-in did not answer in time");
}

AccountApiReply parseReply(const std::string& raw) {
  const std::size_t headerEnd = raw.find("\r\n\r\n");
  if (headerEnd == std::string::npos) throw std::runtime_error("malformed HTTP reply");
  AccountApiReply reply;
  std::size_t lineEnd = raw.find("\r\n");
  const std::string statusLine = raw.substr(0, lineEnd);
  const std::size_t space = statusLine.find(' ');
  if (space == std::string::npos) throw std::runtime_error("malformed status line");
  std::from_chars(statusLine.data() + space + 1, statusLine.data() + statusLine.size(),
                  reply.status);
  std::size_t position = lineEnd + 2;
  while (position < headerEnd) {
    lineEnd = raw.find("\r\n", position);
    const std::string line = raw.substr(position, lineEnd - position);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers[asciiLowercase(line.substr(0, colon))] = value;
    }
    position = lineEnd + 2;
  }
  reply.body = raw.substr(headerEnd + 4);
  return reply;
}

}  // namespace

AccountApiServer::AccountApiServer()
    : server_({.script = "peers/account_api_stub.py", .name = "account-api"}) {}

std::shared_ptr<AccountApiServer> AccountApiServer::shared() {
  static SharedInstance<AccountApiServer> instance;
  return instance.get([] { return std::make_shared<AccountApiServer>(); });
}

std::string AccountApiServer::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

AccountApiReply AccountApiServer::fetch(std::string_view method, std::string_view url,
                                        std::string_view body) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (url.substr(0, kPrefix.size()) != kPrefix) {
    throw std::invalid_argument("only http://127.0.0.1:<port> URLs are fetched");
  }
  std::string_view rest = url.substr(kPrefix.size());
  unsigned port = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  if (error != std::errc() || port == 0 || port > 65535) throw std::invalid_argument("bad port");
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  const std::string target = rest.empty() ? "/" : std::string(rest);

  const LoopbackSocket socket;
  const sockaddr_in address = loopbackAddress(static_cast<std::uint16_t>(port));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), "connect to the stand-in");
  }
  std::string request = std::string(method) + " " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nContent-Type: application/json\r\n\r\n" + std::string(body);
  std::size_t sent = 0;
  while (sent < request.size()) {
    waitFor(socket.get(), POLLOUT);
    const ssize_t n =
        ::send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "send to the stand-in");
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buffer[16384];
  for (;;) {
    waitFor(socket.get(), POLLIN);
    const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read from the stand-in");
    }
    if (n == 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  return parseReply(raw);
}

AccountApiReply AccountApiServer::control(std::string_view method, std::string_view path,
                                          std::string_view body) const {
  AccountApiReply reply = fetch(method, baseURL() + std::string(path), body);
  if (reply.status != 200) {
    throw std::runtime_error("stand-in control " + std::string(path) + " answered " +
                             std::to_string(reply.status));
  }
  return reply;
}

void AccountApiServer::script(std::string_view path, int status, std::string_view body,
                              double delaySeconds) {
  const nlohmann::json entry = {{"path", std::string(path)},
                                {"status", status},
                                {"body", std::string(body)},
                                {"delay", delaySeconds}};
  control("POST", "/_control/script", entry.dump());
}

void AccountApiServer::scriptHeld(std::string_view path, int status, std::string_view body) {
  const nlohmann::json entry = {
      {"path", std::string(path)}, {"status", status}, {"body", std::string(body)}, {"hold", true}};
  control("POST", "/_control/script", entry.dump());
}

void AccountApiServer::release() {
  control("POST", "/_control/release");
}

void AccountApiServer::setTokenLifetimes(double accessSeconds, double refreshSeconds) {
  const nlohmann::json settings = {{"access_token_ttl", accessSeconds},
                                   {"refresh_token_ttl", refreshSeconds}};
  control("POST", "/_control/settings", settings.dump());
}

void AccountApiServer::setNextCode(std::string_view code) {
  const nlohmann::json settings = {{"next_code", std::string(code)}};
  control("POST", "/_control/settings", settings.dump());
}

std::vector<AccountApiRequest> AccountApiServer::requests() const {
  const nlohmann::json list = nlohmann::json::parse(control("GET", "/_control/requests").body);
  std::vector<AccountApiRequest> out;
  for (const auto& item : list) {
    AccountApiRequest request;
    request.method = item.at("method").get<std::string>();
    request.path = item.at("path").get<std::string>();
    request.query = item.at("query").get<std::string>();
    for (const auto& [name, value] : item.at("headers").items()) {
      request.headers[name] = value.get<std::string>();
    }
    request.body = item.at("body").get<std::string>();
    out.push_back(std::move(request));
  }
  return out;
}

std::vector<AccountApiRequest> AccountApiServer::requests(std::string_view path) const {
  std::vector<AccountApiRequest> out;
  for (auto& request : requests()) {
    if (request.path == path) out.push_back(std::move(request));
  }
  return out;
}

void AccountApiServer::reset() {
  control("POST", "/_control/reset");
}

}  // namespace pexamo::test
