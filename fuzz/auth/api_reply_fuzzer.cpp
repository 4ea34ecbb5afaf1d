// Arbitrary bytes as account API answers (session and code answers, turned
// into a session where they decode) and as the query of the browser's
// redirect. Nothing may crash; every failure is a reported error.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "auth/url_query.h"
#include "auth/wire_models.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> body(data, data + size);
  const auto session =
      varnel::auth::decodeAccountAPIReply<varnel::auth::BackendSessionResponse>(body);
  if (session.isSuccess()) (void)session.success()->makeSession();
  (void)varnel::auth::decodeAccountAPIReply<varnel::auth::AuthCodeResponse>(body);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)varnel::auth::firstQueryValue(text, "code");
  (void)varnel::auth::percentEncodeQuery(text);
  return 0;
}
