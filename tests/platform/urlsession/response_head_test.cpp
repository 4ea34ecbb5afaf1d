// Response heads read line by line, as libcurl hands them to the transfer's
// header callback and to the recorder of a proxy's CONNECT answers.
#include "platform/urlsession/response_head.h"

#include <gtest/gtest.h>

#include "platform/urlsession/proxy.h"

namespace platform::detail {
namespace {

struct Head {
  std::string version;
  int status = 0;
  ResponseHeadFields fields;
  std::vector<ResponseHeadLine> kinds;
};

Head read(std::string_view text) {
  Head head;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const auto line = text.substr(0, newline == text.npos ? text.size() : newline + 1);
    head.kinds.push_back(readResponseHeadLine(line, {head.version, head.status, head.fields}));
    text.remove_prefix(line.size());
  }
  return head;
}

TEST(ResponseHeadTest, StatusVersionAndFields) {
  struct Case {
    std::string_view text;
    std::string_view version;
    int status;
    ResponseHeadFields fields;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Type:  text/html \t\r\nX-Empty:\r\n\r\n",
       "HTTP/1.1",
       200,
       {{"Content-Type", "text/html"}, {"X-Empty", ""}}},
      {"HTTP/2 204 \r\nvary: accept-encoding\r\n\r\n",
       "HTTP/2",
       204,
       {{"vary", "accept-encoding"}}},
      // Folded lines join the field before them with one space.
      {"HTTP/1.1 200 OK\r\nX-Long: first\r\n  second \r\n\tthird\r\n\r\n",
       "HTTP/1.1",
       200,
       {{"X-Long", "first second third"}}},
      // ... and a field that had no value yet takes the folded text as it is.
      {"HTTP/1.1 200 OK\r\nX-Late:\r\n  value\r\n\r\n", "HTTP/1.1", 200, {{"X-Late", "value"}}},
      // A new status line starts over (after an interim response).
      {"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 201 Created\r\nLocation: /7\r\n\r\n",
       "HTTP/1.1",
       201,
       {{"Location", "/7"}}},
      // A status line without a number, or without even a space.
      {"HTTP/1.1 abc\r\nA: b\r\n", "HTTP/1.1", 0, {{"A", "b"}}},
      {"HTTP/1.1\r\n", "HTTP/1.1", 0, {}},
      // Lines without a colon are passed over; the name is what comes before
      // the first colon.
      {"HTTP/1.0 407 Proxy Authentication Required\r\nno colon\r\n Name : a: b \r\n",
       "HTTP/1.0",
       407,
       {{"Name", "a: b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Head head = read(c.text);
    EXPECT_EQ(head.version, c.version);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.fields, c.fields);

    // The proxy's CONNECT answers are read the same way.
    ConnectHeadRecorder recorder;
    std::string_view text = c.text;
    while (!text.empty()) {
      const auto newline = text.find('\n');
      const auto line = text.substr(0, newline == text.npos ? text.size() : newline + 1);
      recorder.onHeaderLine(line);
      text.remove_prefix(line.size());
    }
    EXPECT_EQ(recorder.version(), c.version);
    EXPECT_EQ(recorder.status(), c.status);
    EXPECT_EQ(recorder.fields(), c.fields);
  }
}

TEST(ResponseHeadTest, EachLineSaysWhatItWas) {
  const Head head = read(
      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 200 OK\r\nA: 1\r\n more\r\n"
      "junk\r\n\r\n");
  using L = ResponseHeadLine;
  const std::vector<L> expected = {L::status, L::field,        L::end,     L::status,
                                   L::field,  L::continuation, L::ignored, L::end};
  EXPECT_EQ(head.kinds, expected);
}

}  // namespace
}  // namespace platform::detail
