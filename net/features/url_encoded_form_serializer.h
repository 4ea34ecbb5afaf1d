// Writes a URLEncodedFormComponent tree as form text: key forms of nested
// objects and array elements, key conversion, percent escaping, spaces and the
// alphabetical order of pairs. Built for one call from the encoder's options.
#pragma once

#include <string>
#include <string_view>

#include "net/features/url_encoded_form_encoder.h"

namespace pneumatic {

class URLEncodedFormSerializer final {
 public:
  URLEncodedFormSerializer(bool alphabetizeKeyValuePairs,
                           URLEncodedFormEncoder::ArrayEncoding arrayEncoding,
                           URLEncodedFormEncoder::KeyEncoding keyEncoding,
                           URLEncodedFormEncoder::KeyPathEncoding keyPathEncoding,
                           URLEncodedFormEncoder::SpaceEncoding spaceEncoding,
                           CharacterSet allowedCharacters);

  // The top-level object's text. Throws what a custom closure throws.
  std::string serialize(const URLEncodedFormComponent& object) const;
  // One key (already composed) with its component.
  std::string serialize(const URLEncodedFormComponent& component, const std::string& key) const;
  // Percent-escapes a converted key or a value.
  std::string escape(std::string_view text) const;

 private:
  std::string join(std::vector<std::string> segments) const;

  bool alphabetizeKeyValuePairs_;
  URLEncodedFormEncoder::ArrayEncoding arrayEncoding_;
  URLEncodedFormEncoder::KeyEncoding keyEncoding_;
  URLEncodedFormEncoder::KeyPathEncoding keyPathEncoding_;
  URLEncodedFormEncoder::SpaceEncoding spaceEncoding_;
  CharacterSet allowed_;
};

}  // namespace pneumatic
