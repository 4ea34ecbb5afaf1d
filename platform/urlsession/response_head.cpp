/*
 * Sorts one line of a response head into a status, field, continuation, end or ignored line, and
 * writes what it holds through references into the caller's storage. Nothing is remembered between
 * calls, so lines must arrive in order: a continuation joins whichever field was added last.
 */
#include "platform/urlsession/response_head.h"

#include <charconv>

namespace platform::detail {
namespace {

std::string_view trimmedHeadLine(std::string_view s) {
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

}  // namespace

ResponseHeadLine readResponseHeadLine(std::string_view line, ResponseHeadParts head) {
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after an interim one, or another round on the same
    // connection): start over.
    head.fields.clear();
    const auto text = trimmedHeadLine(line);
    const auto space = text.find(' ');
    head.version.assign(text.substr(0, space));
    int status = 0;
    // For "HTTP/1.1 200 OK" the number is read from "200 OK" and from_chars stops at the blank,
    // giving 200. Without leading digits the status stays 0.
    if (space != std::string_view::npos) {
      const auto rest = text.substr(space + 1);
      std::from_chars(rest.data(), rest.data() + rest.size(), status);
    }
    head.status = status;
    return ResponseHeadLine::status;
  }
  const auto text = trimmedHeadLine(line);
  if (text.empty()) return ResponseHeadLine::end;
  // The fold mark is looked for in the untrimmed line, because trimming has already removed it
  // from text.
  if ((line.front() == ' ' || line.front() == '\t') && !head.fields.empty()) {
    auto& value = head.fields.back().second;
    if (!value.empty()) value.push_back(' ');
    value.append(text);
    return ResponseHeadLine::continuation;
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return ResponseHeadLine::ignored;
  head.fields.emplace_back(std::string(trimmedHeadLine(text.substr(0, colon))),
                           std::string(trimmedHeadLine(text.substr(colon + 1))));
  return ResponseHeadLine::field;
}

}  // namespace platform::detail
