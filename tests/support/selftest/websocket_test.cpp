/*
 * Drives the WebSocket test servers with a blocking Beast client, over plain TCP and over TLS, and
 * checks the echo and the special messages that ask for a close, a ping or details of the request.
 * A connection is built from the lowest layer up: TCP, then TLS where used, then the WebSocket
 * handshake, and messages can flow only after that. Options that change the handshake request must
 * be set before connect.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "tests/support/fixtures.h"

namespace pexamo::test {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

tcp::endpoint endpointOf(const WebSocketServer& server) {
  return {net::ip::make_address("127.0.0.1"), server.port()};
}

template <class Stream>
std::string send(websocket::stream<Stream>& ws, std::string_view message, bool binary = false) {
  // Sets the type of the messages written from here on, so it is set again for each message. The
  // reply must have the same type.
  ws.binary(binary);
  ws.write(net::buffer(message.data(), message.size()));
  beast::flat_buffer buffer;
  // Returns after one whole message, however many frames it came in.
  ws.read(buffer);
  EXPECT_EQ(ws.got_binary(), binary);
  return beast::buffers_to_string(buffer.data());
}

class WebSocketServerTest : public ::testing::Test {
 protected:
  void connect(std::string_view target = "/") {
    ws_.next_layer().connect(endpointOf(*server_));
    websocket::response_type response;
    ws_.handshake(response, "127.0.0.1:" + std::to_string(server_->port()), target);
    // A header that is missing reads as empty, so subprotocol_ is empty when the server chose
    // none.
    subprotocol_ = std::string(response[beast::http::field::sec_websocket_protocol]);
  }

  std::shared_ptr<WebSocketServer> server_ = WebSocketServer::shared();
  net::io_context io_;
  // Declared after io_, which it refers to, so that it is destroyed first.
  websocket::stream<tcp::socket> ws_{io_};
  std::string subprotocol_;
};

TEST_F(WebSocketServerTest, EchoesTextAndBinaryMessages) {
  EXPECT_EQ(server_->url("/x"), "ws://127.0.0.1:" + std::to_string(server_->port()) + "/x");
  connect();
  EXPECT_EQ(send(ws_, "hello"), "hello");
  // The length is given because the text starts with a null byte: 4 escaped bytes and the 7 of "
  // binary" make 11.
  const std::string binary("\0\1\2\xff binary", 11);
  EXPECT_EQ(send(ws_, binary, true), binary);
  const std::string large = deterministicBytes(3 * 1024 * 1024, 5);
  EXPECT_TRUE(send(ws_, large, true) == large) << "the large echo differs";
  ws_.close(websocket::close_code::normal);
}

TEST_F(WebSocketServerTest, ClosesWithTheCodeAndReasonAskedFor) {
  connect();
  ws_.write(net::buffer(std::string("close:1001:going away")));
  beast::flat_buffer buffer;
  beast::error_code error;
  ws_.read(buffer, error);
  // The peer's close frame ends the read with this error, and the code and reason can be read from
  // the stream afterwards.
  EXPECT_EQ(error, websocket::error::closed) << error.message();
  EXPECT_EQ(ws_.reason().code, 1001);
  EXPECT_EQ(ws_.reason().reason, "going away");
}

TEST_F(WebSocketServerTest, ReportsTheHandshakeAndPingsOnRequest) {
  // Beast calls this on the upgrade request while it performs the handshake.
  ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set("X-Pexamo-Test", "1");
    request.set(beast::http::field::sec_websocket_protocol, "superchat");
  }));
  connect("/some/path?q=1");
  EXPECT_EQ(subprotocol_, "superchat");
  EXPECT_EQ(send(ws_, "request:path"), "/some/path?q=1");
  const auto headers = nlohmann::json::parse(send(ws_, "request:headers"));
  // The server reports header names in lower case, and the JSON lookup is exact.
  EXPECT_EQ(headers.at("x-pexamo-test"), "1");

  std::string pingPayload;
  // Runs inside the read in send, so the payload is there when send returns. It refers to a local
  // variable, so ws_ must not be read after this test body.
  ws_.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::ping) pingPayload = std::string(payload);
  });
  // Beast answers the server's ping while it reads; the server answers after the pong.
  EXPECT_EQ(send(ws_, "ping:abc"), "pong:abc");
  EXPECT_EQ(pingPayload, "abc");
}

TEST(WebSocketServerTlsTest, ServesWssTrustedThroughTheTestCa) {
  const auto server = WebSocketServer::sharedTls();
  EXPECT_TRUE(server->tls());
  EXPECT_EQ(server->url(), "wss://127.0.0.1:" + std::to_string(server->port()) + "/");
  const auto& caPem = TestCertificates::shared()->caPem();

  // The second pass shows that the first succeeds because of the added CA and not because
  // verification is off.
  for (const bool trustTestCa : {true, false}) {
    net::io_context io;
    net::ssl::context context(net::ssl::context::tls_client);
    // A client context does not verify its peer by default; without this line the pass without the
    // CA would connect.
    context.set_verify_mode(net::ssl::verify_peer);
    if (trustTestCa) context.add_certificate_authority(net::buffer(caPem));
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(io, context);
    // Trust in the issuer does not tie a certificate to a host, so the address is checked against
    // it as well.
    ws.next_layer().set_verify_callback(net::ssl::host_name_verification("127.0.0.1"));
    beast::get_lowest_layer(ws).connect(endpointOf(*server));
    beast::error_code error;
    ws.next_layer().handshake(net::ssl::stream_base::client, error);
    if (!trustTestCa) {
      EXPECT_TRUE(error) << "the TLS handshake succeeded without the test CA";
      // No TLS session exists here, so there is no WebSocket to open or close.
      continue;
    }
    ASSERT_FALSE(error) << error.message();
    ws.handshake("127.0.0.1:" + std::to_string(server->port()), "/");
    EXPECT_EQ(send(ws, "secure"), "secure");
    ws.close(websocket::close_code::normal);
  }
}

}  // namespace
}  // namespace pexamo::test
