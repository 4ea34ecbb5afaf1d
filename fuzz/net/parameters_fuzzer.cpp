// Arbitrary bytes through URL conversion, the parameter encodings and the
// URL-encoded form encoder: none of them may crash, and each either succeeds
// or reports its own error type.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "net/core/parameter_encoder.h"
#include "net/core/parameter_encoding.h"
#include "net/core/pn_error.h"
#include "net/core/url_convertible.h"
#include "net/features/url_encoded_form_encoder.h"

namespace {

// Splits the input at NUL bytes into texts.
std::vector<std::string> pieces(std::string_view data) {
  // Returns at least one piece, even for empty input, so callers may read index 0 unchecked.
  // "a\0b" gives "a" and "b", and a trailing NUL adds an empty last piece. After 64 pieces the
  // rest is dropped.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= data.size() && out.size() < 64) {
    const auto end = data.find('\0', start);
    out.emplace_back(data.substr(start, end == std::string_view::npos ? data.npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Builds a value by consuming pieces from i onwards; i is shared with the recursive calls, so
// nested values never reuse a piece. The first character picks the type, and an empty piece
// becomes an empty string.
platform::Value valueFrom(const std::vector<std::string>& texts, std::size_t& i, int depth) {
  if (i >= texts.size()) return platform::Value();
  const std::string& text = texts[i++];
  const char tag = text.empty() ? 's' : text[0];
  // Containers open only at depths 0 to 3, which bounds the recursion; deeper down "[" is plain
  // text.
  if (depth < 4 && tag == '[') {
    auto array = platform::Value::array();
    for (int n = 0; n < 3 && i < texts.size(); ++n) array.push_back(valueFrom(texts, i, depth + 1));
    return array;
  }
  if (depth < 4 && tag == '{') {
    platform::Value::Dictionary dictionary;
    for (int n = 0; n < 3 && i + 1 < texts.size(); ++n) {
      const std::string key = texts[i++];
      dictionary.set(key, valueFrom(texts, i, depth + 1));
    }
    return platform::Value(std::move(dictionary));
  }
  if (tag == 't') return true;
  // The cast comes before the subtraction so that short texts give negative numbers: "#" gives -2,
  // "#ab" gives 0.
  if (tag == '#') return static_cast<std::int64_t>(text.size()) - 3;
  if (tag == '.') return static_cast<double>(text.size()) / 7.0;
  return text;
}

}  // namespace

// Piece 0 is the URL, piece 1 the method, and the rest are keys and values.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto texts = pieces(input);

  try {
    (void)pneumatic::URLConvertible(std::string(texts[0])).asURL();
  } catch (const pneumatic::PNError&) {
  }

  platform::URLRequest request;
  if (auto url = platform::URL::parse(texts[0])) request.url = *url;
  request.httpMethod = texts.size() > 1 ? texts[1] : "GET";

  pneumatic::Parameters parameters;
  std::size_t i = 2;
  // One key may use up several pieces: "k", "[", "a", "b", "c", "m", "x" gives k = [a, b, c] and m
  // = "x".
  while (i + 1 < texts.size()) {
    const std::string key = texts[i++];
    parameters.set(key, valueFrom(texts, i, 0));
  }

  for (const auto& encoding : {pneumatic::URLEncoding(), pneumatic::URLEncoding::queryString(),
                               pneumatic::URLEncoding::httpBody()}) {
    try {
      (void)encoding.encode(request, parameters);
    } catch (const pneumatic::PNError&) {
    }
  }
  try {
    (void)pneumatic::JSONEncoding().encode(request, parameters);
  } catch (const pneumatic::PNError&) {
  }

  // Reads the same pieces again as flat pairs. Repeated keys collect their values: "k", "1", "k",
  // "2" gives k = [1, 2].
  std::map<std::string, std::vector<std::string>> form;
  for (std::size_t k = 2; k + 1 < texts.size(); k += 2) form[texts[k]].push_back(texts[k + 1]);
  try {
    (void)pneumatic::URLEncodedFormParameterEncoder::defaultEncoder()->encode(form, request);
  } catch (const pneumatic::PNError&) {
  }
  // The encode call with these options stands outside any try, so an exception from it would end
  // the run as a crash.
  pneumatic::URLEncodedFormEncoder::Options options;
  options.keyEncoding = pneumatic::URLEncodedFormEncoder::KeyEncoding::convertToSnakeCase();
  options.spaceEncoding = pneumatic::URLEncodedFormEncoder::SpaceEncoding::plusReplaced;
  (void)pneumatic::URLEncodedFormEncoder(options).encode(form);
  return 0;
}
