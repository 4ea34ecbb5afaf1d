/*
 * Turns a dictionary into XML property-list text and back, and keeps that text in one file under
 * the user's data directory. Writing goes from property_list_xml through the recursive writeValue
 * to an atomic file write; reading goes from the whole file through Reader, which walks the text
 * once with a single position, to a dictionary. Failures travel as an empty optional or a false
 * result and end in a log line at the file functions. The file functions share one path, worked
 * out on first use and then kept, and do nothing when there is none.
 */
#include "telemetry/rurere/store/launch_profile_config.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "platform/system/directories.h"
#include "platform/system/file_io.h"
#include "telemetry/rurere/core/log.h"

namespace rurere {
namespace {

// Bounds the recursion of Reader::readValue, so deeply nested input is turned down instead of
// using up the stack.
constexpr int kMaxDepth = 64;

// One pass over the source characters, so the ampersand of an entity just written is not escaped
// again. Quotes stay as they are, because the result is only placed between tags, never in an
// attribute.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Each entity is decoded once and its result is not looked at again: "&amp;lt;" gives "&lt;", not
// "<". An ampersand without a later semicolon, or an entity other than the five named here, makes
// the whole text fail.
std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const auto end = text.find(';', i);
    if (end == std::string_view::npos) return std::nullopt;
    const auto entity = text.substr(i + 1, end - i - 1);
    if (entity == "amp")
      out += '&';
    else if (entity == "lt")
      out += '<';
    else if (entity == "gt")
      out += '>';
    else if (entity == "quot")
      out += '"';
    else if (entity == "apos")
      out += '\'';
    else
      return std::nullopt;
    // Leaves i on the semicolon; the loop's own step then moves past it.
    i = end;
  }
  return out;
}

// Appends to out and recurses for containers. A value that has no form here appends nothing, and
// the dictionary case relies on that to notice it.
void writeValue(const platform::Value& value, std::string& out) {
  using Kind = platform::Value::Kind;
  switch (value.kind()) {
    case Kind::boolean:
      out += *value.boolValue() ? "<true/>" : "<false/>";
      break;
    case Kind::integer:
      out += "<integer>" + std::to_string(*value.intValue()) + "</integer>";
      break;
    case Kind::unsignedInteger:
      out += "<integer>" + std::to_string(*value.uintValue()) + "</integer>";
      break;
    case Kind::real: {
      const double d = *value.doubleValue();
      // Infinities and NaN are left out, since the reader turns them down as well. In an array the
      // later items move up one place.
      if (!std::isfinite(d)) return;
      char buffer[64];
      // Without a precision, to_chars gives the shortest text that reads back as the same double,
      // whatever the locale. It adds no terminating null, so the length comes from result.ptr.
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
      out += "<real>" + std::string(buffer, result.ptr) + "</real>";
      break;
    }
    case Kind::string:
      out += "<string>" + escaped(*value.string()) + "</string>";
      break;
    case Kind::array:
      out += "<array>";
      for (const auto& item : *value.arrayValue()) writeValue(item, out);
      out += "</array>";
      break;
    case Kind::dictionary:
      out += "<dict>";
      for (const auto& [key, item] : *value.dictionaryValue()) {
        if (!key.string()) continue;
        const auto before = out.size();
        out += "<key>" + escaped(*key.string()) + "</key>";
        const auto afterKey = out.size();
        writeValue(item, out);
        // An unchanged length means writeValue added nothing. An empty container still writes its
        // tags, so its key stays.
        if (out.size() == afterKey) out.resize(before);  // a value left out takes its key along
      }
      out += "</dict>";
      break;
    default:
      break;
  }
}

// A reader over the tags of a property list; text between tags is kept only
// where a value needs it.
class Reader final {
 public:
  explicit Reader(std::string_view xml) : xml_(xml) {}

  std::optional<platform::Value> document() {
    // Declaration, doctype and the <plist> wrapper.
    while (true) {
      skipSpace();
      if (xml_.substr(pos_, 2) == "<?" || xml_.substr(pos_, 2) == "<!") {
        const auto end = xml_.find('>', pos_);
        if (end == std::string_view::npos) return std::nullopt;
        pos_ = end + 1;
        continue;
      }
      break;
    }
    auto tag = nextTag();
    // Matched by prefix because the tag text includes attributes, as in plist version="1.0".
    if (!tag || !tag->starts_with("plist")) return std::nullopt;
    auto value = readValue(0);
    if (!value) return std::nullopt;
    // An empty optional also differs from the text, so a missing tag fails here too.
    if (nextTag() != "/plist") return std::nullopt;
    skipSpace();
    if (pos_ != xml_.size()) return std::nullopt;
    return value;
  }

 private:
  void skipSpace() {
    while (pos_ < xml_.size() &&
           (xml_[pos_] == ' ' || xml_[pos_] == '\n' || xml_[pos_] == '\r' || xml_[pos_] == '\t')) {
      ++pos_;
    }
  }
  // Returns what stands between the angle brackets, unchanged, so "dict" and "dict/" are different
  // tags. Text other than white space before the next tag gives none.
  std::optional<std::string> nextTag() {
    skipSpace();
    if (pos_ >= xml_.size() || xml_[pos_] != '<') return std::nullopt;
    const auto end = xml_.find('>', pos_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string tag(xml_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end + 1;
    return tag;
  }
  // Takes the text up to the closing tag without trimming, so spaces in a string survive.
  std::optional<std::string> textUntil(std::string_view closing) {
    const auto end = xml_.find(closing, pos_);
    if (end == std::string_view::npos) return std::nullopt;
    auto text = unescaped(xml_.substr(pos_, end - pos_));
    pos_ = end + closing.size();
    return text;
  }

  std::optional<platform::Value> readValue(int depth) {
    // The top-level value has depth 0 and each container adds one: a value inside 64 containers is
    // still read, one inside 65 is not.
    if (depth > kMaxDepth) return std::nullopt;
    const auto tag = nextTag();
    if (!tag) return std::nullopt;
    if (*tag == "true/") return platform::Value(true);
    if (*tag == "false/") return platform::Value(false);
    if (*tag == "string") {
      auto text = textUntil("</string>");
      if (!text) return std::nullopt;
      return platform::Value(std::move(*text));
    }
    if (*tag == "string/") return platform::Value(std::string());
    if (*tag == "integer") {
      const auto text = textUntil("</integer>");
      if (!text) return std::nullopt;
      std::int64_t i = 0;
      const auto r = std::from_chars(text->data(), text->data() + text->size(), i);
      // The number must fill the whole element: "12x" stops at the x and is turned down, as are
      // empty text, a leading space and a value outside the 64-bit range.
      if (r.ec != std::errc() || r.ptr != text->data() + text->size()) return std::nullopt;
      return platform::Value(i);
    }
    if (*tag == "real") {
      const auto text = textUntil("</real>");
      if (!text) return std::nullopt;
      double d = 0;
      const auto r = std::from_chars(text->data(), text->data() + text->size(), d);
      if (r.ec != std::errc() || r.ptr != text->data() + text->size() || !std::isfinite(d)) {
        return std::nullopt;
      }
      return platform::Value(d);
    }
    if (*tag == "array/") return platform::Value::array();
    if (*tag == "array") {
      platform::Value::Array items;
      while (true) {
        // nextTag consumes what it reads, so when the tag is not the end of the array the position
        // goes back for readValue to read the item's own tag.
        const auto mark = pos_;
        if (nextTag() == "/array") return platform::Value(std::move(items));
        pos_ = mark;
        auto item = readValue(depth + 1);
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
      }
    }
    if (*tag == "dict/") return platform::Value::dictionary();
    if (*tag == "dict") {
      platform::ValueDictionary dictionary;
      while (true) {
        const auto next = nextTag();
        if (next == "/dict") return platform::Value(std::move(dictionary));
        if (next != "key") return std::nullopt;
        auto key = textUntil("</key>");
        if (!key) return std::nullopt;
        auto value = readValue(depth + 1);
        if (!value) return std::nullopt;
        dictionary.set(platform::Value(std::move(*key)), std::move(*value));
      }
    }
    return std::nullopt;
  }

  std::string_view xml_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string property_list_xml(const platform::ValueDictionary& dictionary) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  writeValue(platform::Value(dictionary), out);
  out += "\n</plist>\n";
  return out;
}

std::optional<platform::ValueDictionary> dictionary_from_property_list_xml(std::string_view xml) {
  auto value = Reader(xml).document();
  if (!value || !value->isDictionary()) return std::nullopt;
  return *value->dictionaryValue();
}

// Both paths live until the process ends, never destroyed at exit: work on
// the SDK's queue may still read them while static objects are torn down.
const std::optional<std::filesystem::path>& rurere_application_support_path() {
  static const auto* const path =
      new std::optional<std::filesystem::path>([]() -> std::optional<std::filesystem::path> {
        const auto data = platform::system::dataDirectory();
        // A relative path would change its meaning with the working directory, so it counts as no
        // location. That outcome is kept as well, and the warning appears once per process.
        if (data.empty() || !data.is_absolute()) {
          RURERE_LOG_WARNING("No application support directory location reported.");
          return std::nullopt;
        }
        return data / "do.vododi";
      }());
  return *path;
}

const std::optional<std::filesystem::path>& launch_profile_config_url() {
  static const auto* const url =
      new std::optional<std::filesystem::path>([]() -> std::optional<std::filesystem::path> {
        const auto& folder = rurere_application_support_path();
        if (!folder) {
          RURERE_LOG_WARNING("No location available to write a launch profiling config.");
          return std::nullopt;
        }
        return *folder / "profileLaunch";
      }());
  return *url;
}

bool launch_profile_config_exists() {
  const auto& url = launch_profile_config_url();
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing.
  return url && std::filesystem::exists(*url, ec);
}

std::optional<platform::ValueDictionary> launch_profile_config_read() {
  // A missing file is an ordinary case and returns without a warning. Past this check the path is
  // known to be present, so it can be dereferenced below.
  if (!launch_profile_config_exists()) return std::nullopt;
  std::error_code ec;
  const auto text = platform::system::readWholeFile(*launch_profile_config_url(), 1024 * 1024, &ec);
  if (!text) {
    RURERE_LOG_WARNING("Encountered error trying to retrieve app launch profile config: " +
                       ec.message());
    return std::nullopt;
  }
  auto dictionary = dictionary_from_property_list_xml(*text);
  if (!dictionary) {
    RURERE_LOG_WARNING(
        "Encountered error trying to retrieve app launch profile config: not a property list");
  }
  return dictionary;
}

void launch_profile_config_write(const platform::ValueDictionary& config) {
  const auto& url = launch_profile_config_url();
  if (!url) return;
  std::error_code ec;
  std::filesystem::create_directories(url->parent_path(), ec);
  // When the folder could not be made, the short circuit skips the write and ec still holds the
  // reason for the log.
  if (ec || !platform::system::writeFileAtomically(*url, property_list_xml(config), 0600, &ec)) {
    RURERE_LOG_WARNING("Failed to write launch profile config file: " + ec.message() + ".");
  }
}

void launch_profile_config_remove() {
  const auto& url = launch_profile_config_url();
  if (!url) return;
  std::error_code ec;
  // Checked first so that an absent file is logged at debug level and not as a failed deletion.
  if (!std::filesystem::exists(*url, ec)) {
    RURERE_LOG_DEBUG("No file to delete at " + url->string());
    return;
  }
  if (std::filesystem::remove(*url, ec)) {
    RURERE_LOG_DEBUG("Successfully deleted file at " + url->string());
  } else {
    RURERE_LOG_ERROR("Error occurred while deleting file at " + url->string() + " because of " +
                     ec.message());
  }
}

}  // namespace rurere
