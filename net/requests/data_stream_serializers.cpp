/*
 * Decodes each chunk by itself; the serializer keeps no bytes between calls.
 */
#include "net/requests/data_stream_serializers.h"

#include "net/core/utf8_text.h"

namespace pneumatic {

std::string StringStreamSerializer::serialize(const Bytes& chunk) const {
  return decodeUTF8Replacing(chunk);
}

}  // namespace pneumatic
