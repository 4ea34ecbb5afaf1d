// Internal: reading an HTTP response head one line at a time, as libcurl
// hands the lines to header callbacks and to its debug stream.
//
// The reader writes into storage its caller owns: the transfer keeps the
// parts of each hop's response, the CONNECT recorder those of each proxy
// answer. Reading a line allocates no more than the field it adds (or the
// version text of a status line).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::detail {

using ResponseHeadFields = std::vector<std::pair<std::string, std::string>>;

// Where one response's head goes.
struct ResponseHeadParts {
  std::string& version;  // "HTTP/1.1", "HTTP/2", ...
  int& status;           // 0 when the status line holds no number
  ResponseHeadFields& fields;
};

enum class ResponseHeadLine {
  status,        // "HTTP/...": a new response starts; its fields are cleared
  field,         // "Name: value", added to the fields
  continuation,  // a folded line (after a field), joined to the field's value
                 // with a space
  end,           // a blank line: the head ends (an interim one when status < 200)
  ignored,       // a line without a colon
};

// Reads one line (its line end included or not). Field names and values are
// trimmed of blanks (spaces, tabs) and of the line end; the version is the
// status line's text before its first space (all of it but trailing blanks
// and the line end when there is no space).
ResponseHeadLine readResponseHeadLine(std::string_view line, ResponseHeadParts head);

}  // namespace platform::detail
