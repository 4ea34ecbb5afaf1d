// Internal: the header lines a hop hands to libcurl (CURLOPT_HTTPHEADER).
//
// libcurl only reads the list, so it need not come from curl_slist_append:
// the request's own lines are kept in one buffer, linked in front of a shared,
// never-changing list of the lines the session adds itself. The engine keeps
// these buffers for reuse, so that a hop's lines cost no allocation once the
// buffers have grown to the usual size.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::detail {

// The lines the session adds unless the request sets the field itself.
enum FixedHeaderLine : unsigned {
  kNoExpect = 1,        // "Expect:": no 100-continue round for large or chunked bodies
  kAcceptEncoding = 2,  // the codings the transfer decodes
  kNoContentType = 4,   // "Content-Type:": no form type for a POST without a body
};

// The fixed lines named by `which` (a set of FixedHeaderLine), in the order
// above; nullptr when none. Shared by every hop and never freed.
curl_slist* fixedHeaderLines(unsigned which);

class HeaderLines final {
 public:
  void clear() {
    text_.clear();
    ends_.clear();
  }
  // "Name: value", or "Name;" for an empty value (libcurl's way of sending a
  // field without a value).
  void add(std::string_view name, std::string_view value) {
    text_.append(name);
    if (value.empty()) {
      text_.push_back(';');
    } else {
      text_.append(": ").append(value);
    }
    text_.push_back('\0');
    ends_.push_back(text_.size());
  }
  bool empty() const { return ends_.empty(); }
  // The list: the lines added, then `tail`. Valid until the next change.
  curl_slist* link(curl_slist* tail) {
    if (ends_.empty()) return tail;
    nodes_.resize(ends_.size());
    std::size_t start = 0;
    for (std::size_t i = 0; i < ends_.size(); ++i) {
      nodes_[i].data = text_.data() + start;
      nodes_[i].next = i + 1 < ends_.size() ? &nodes_[i + 1] : tail;
      start = ends_[i];
    }
    return nodes_.data();
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;  // of each line, its terminating NUL included
  std::vector<curl_slist> nodes_;
};

}  // namespace platform::detail
