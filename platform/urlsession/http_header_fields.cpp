/*
 * Keeps header fields in a plain vector and finds names by linear scan, folding only ASCII letters
 * so that the locale plays no part. set() and add() search before they append, and joining()
 * merges repeats itself, so a name occurs at most once whatever its case. Names and values are
 * stored as given: isHTTPToken() and isSafeHeaderValue() are separate questions for the caller to
 * ask.
 */
#include "platform/urlsession/http_header_fields.h"

#include <algorithm>

namespace platform {
namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first, since this form of std::equal reads as many characters from
  // b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string lowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// The result points into the caller's characters, so it is valid only as long as they are; text of
// blanks alone gives an empty view.
std::string_view trimHTTPWhitespace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool isHTTPToken(std::string_view text) {
  // std::all_of is true for an empty range, so an empty name has to be refused here.
  if (text.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

bool isSafeHeaderValue(std::string_view text) {
  // The explicit length keeps the NUL in the search set; a view made from the bare literal would
  // end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

HTTPHeaderFields::HTTPHeaderFields(std::initializer_list<Field> fields) {
  for (const auto& [name, value] : fields) set(name, value);
}

HTTPHeaderFields HTTPHeaderFields::joining(std::vector<Field> fields) {
  HTTPHeaderFields out;
  out.fields_ = std::move(fields);
  auto& all = out.fields_;
  // Compacts in place, with the distinct names so far in [0, kept). For A:1, a:2, B:3 the second
  // value joins the first as "1, 2", B moves from index 2 to 1, and the erase drops the last slot.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto first =
        std::find_if(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept),
                     [&](const Field& f) { return equalsIgnoringCase(f.first, all[i].first); });
    if (first != all.begin() + static_cast<std::ptrdiff_t>(kept)) {
      first->second.append(", ").append(all[i].second);
      continue;
    }
    // Skips the move while nothing has been joined yet, as moving a pair onto itself could lose
    // its strings.
    if (kept != i) all[kept] = std::move(all[i]);
    ++kept;
  }
  all.erase(all.begin() + static_cast<std::ptrdiff_t>(kept), all.end());
  return out;
}

std::vector<HTTPHeaderFields::Field>::iterator HTTPHeaderFields::find(std::string_view name) {
  return std::find_if(fields_.begin(), fields_.end(),
                      [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
}

std::vector<HTTPHeaderFields::Field>::const_iterator HTTPHeaderFields::find(
    std::string_view name) const {
  return std::find_if(fields_.begin(), fields_.end(),
                      [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
}

std::optional<std::string> HTTPHeaderFields::value(std::string_view name) const {
  const auto it = find(name);
  if (it == fields_.end()) return std::nullopt;
  return it->second;
}

bool HTTPHeaderFields::contains(std::string_view name) const {
  return find(name) != fields_.end();
}

void HTTPHeaderFields::set(std::string_view name, std::string value) {
  const auto it = find(name);
  if (it != fields_.end()) {
    it->second = std::move(value);
  } else {
    fields_.emplace_back(std::string(name), std::move(value));
  }
}

void HTTPHeaderFields::add(std::string_view name, std::string_view value) {
  const auto it = find(name);
  if (it != fields_.end()) {
    it->second.append(", ").append(value);
  } else {
    fields_.emplace_back(std::string(name), std::string(value));
  }
}

void HTTPHeaderFields::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return equalsIgnoringCase(f.first, name); }),
                fields_.end());
}

std::map<std::string, std::string> HTTPHeaderFields::dictionary() const {
  // The map sorts by exact spelling, so the order of the fields is lost here.
  return {fields_.begin(), fields_.end()};
}

bool HTTPHeaderFields::operator==(const HTTPHeaderFields& other) const {
  // Position counts: the same fields in another order are unequal, and values must match in case
  // too.
  return fields_.size() == other.fields_.size() &&
         std::equal(fields_.begin(), fields_.end(), other.fields_.begin(),
                    [](const Field& a, const Field& b) {
                      return equalsIgnoringCase(a.first, b.first) && a.second == b.second;
                    });
}

}  // namespace platform
