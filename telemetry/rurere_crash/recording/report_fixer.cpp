#include "telemetry/rurere_crash/recording/report_fixer.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "telemetry/rurere_crash/recording/tools/date_text.h"
#include "telemetry/rurere_crash/recording/tools/json.h"
#include "telemetry/rurere_crash/recording/tools/logger.h"

namespace {

constexpr int kMaxDepth = 100;
constexpr int kMaxNameLength = 100;
constexpr int kStringBufferSize = 150000;

// Paths of the integers that hold a date, the top level's name being empty.
const char* const kReportTimestamp[] = {"", "report", "timestamp"};
const char* const kRecrashTimestamp[] = {"", "recrash_report", "report", "timestamp"};

struct FixupContext {
  RurereCrashJSONEncodeContext* encoder;
  char objectPath[kMaxDepth][kMaxNameLength];
  int currentDepth;
  std::string* output;
  // Repaired copies of the current name and value.
  std::string name;
  std::string value;
};

// The length of the well-formed UTF-8 sequence at text, or 0.
int sequenceLength(const unsigned char* text) {
  const unsigned char c = text[0];
  if (c < 0x80) return 1;
  int continuation;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    continuation = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    continuation = 2;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    continuation = 3;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k <= continuation; ++k) {
    const unsigned char next = text[k];
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return 0;
  }
  return continuation + 1;
}

// The text itself when it is well-formed UTF-8; otherwise a copy in which
// every byte that starts no valid sequence became U+FFFD. The recorder
// copies names and paths as the system gave them, and a report that strict
// JSON readers refuse would be lost as a whole.
const char* validUTF8(const char* text, std::string* repaired) {
  if (text == nullptr) return nullptr;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::size_t index = 0;
  while (bytes[index] != 0) {
    const int length = sequenceLength(bytes + index);
    if (length == 0) break;
    index += static_cast<std::size_t>(length);
  }
  if (bytes[index] == 0) return text;
  repaired->assign(text, index);
  while (bytes[index] != 0) {
    const int length = sequenceLength(bytes + index);
    if (length == 0) {
      repaired->append("\xEF\xBF\xBD");
      ++index;
    } else {
      repaired->append(text + index, static_cast<std::size_t>(length));
      index += static_cast<std::size_t>(length);
    }
  }
  return repaired->c_str();
}

template <std::size_t N>
bool matchesPath(const FixupContext* context, const char* name, const char* const (&path)[N]) {
  if (name == nullptr || context->currentDepth != static_cast<int>(N) - 1) return false;
  for (int level = 0; level < context->currentDepth; ++level) {
    if (std::strcmp(context->objectPath[level], path[level]) != 0) return false;
  }
  return std::strcmp(name, path[N - 1]) == 0;
}

bool isDateElement(const FixupContext* context, const char* name) {
  return matchesPath(context, name, kReportTimestamp) ||
         matchesPath(context, name, kRecrashTimestamp);
}

int enterContainer(FixupContext* context, const char* name) {
  if (context->currentDepth >= kMaxDepth) return RurereCrashJSON_ERROR_DATA_TOO_LONG;
  char* slot = context->objectPath[context->currentDepth];
  if (name == nullptr) {
    slot[0] = '\0';
  } else {
    std::strncpy(slot, name, kMaxNameLength - 1);
    slot[kMaxNameLength - 1] = '\0';
  }
  context->currentDepth++;
  return RurereCrashJSON_OK;
}

FixupContext* fixup(void* userData) {
  return static_cast<FixupContext*>(userData);
}

// Every element's name passes through here.
const char* cleanName(FixupContext* context, const char* name) {
  return validUTF8(name, &context->name);
}

int onBoolean(const char* name, bool value, void* userData) {
  FixupContext* context = fixup(userData);
  return json_add_boolean(context->encoder, cleanName(context, name), value);
}

int addDate(FixupContext* context, const char* name, time_t seconds) {
  char date[21];
  utc_date_string(seconds, date);
  return json_add_string(context->encoder, cleanName(context, name), date, -1);
}

int onFloatingPoint(const char* name, double value, void* userData) {
  FixupContext* context = fixup(userData);
  // A date written as a real is a date too: its whole seconds. Written back
  // as a number it would read as an integer next time, and become a date
  // only then.
  if (isDateElement(context, name) && std::isfinite(value) && value > -9.0e18 && value < 9.0e18) {
    return addDate(context, name, static_cast<time_t>(value));
  }
  return json_add_floating_point(context->encoder, cleanName(context, name), value);
}

int onInteger(const char* name, std::int64_t value, void* userData) {
  FixupContext* context = fixup(userData);
  if (isDateElement(context, name)) return addDate(context, name, static_cast<time_t>(value));
  return json_add_integer(context->encoder, cleanName(context, name), value);
}

int onUnsignedInteger(const char* name, std::uint64_t value, void* userData) {
  FixupContext* context = fixup(userData);
  return json_add_unsigned_integer(context->encoder, cleanName(context, name), value);
}

int onNull(const char* name, void* userData) {
  FixupContext* context = fixup(userData);
  return json_add_null(context->encoder, cleanName(context, name));
}

int onString(const char* name, const char* value, void* userData) {
  FixupContext* context = fixup(userData);
  return json_add_string(context->encoder, cleanName(context, name),
                         validUTF8(value, &context->value), -1);
}

int onBeginObject(const char* name, void* userData) {
  FixupContext* context = fixup(userData);
  const int result = enterContainer(context, name);
  return result != RurereCrashJSON_OK
             ? result
             : json_begin_object(context->encoder, cleanName(context, name));
}

int onBeginArray(const char* name, void* userData) {
  FixupContext* context = fixup(userData);
  const int result = enterContainer(context, name);
  return result != RurereCrashJSON_OK
             ? result
             : json_begin_array(context->encoder, cleanName(context, name));
}

int onEndContainer(void* userData) {
  FixupContext* context = fixup(userData);
  if (context->currentDepth > 0) context->currentDepth--;
  return json_end_container(context->encoder);
}

int onEndData(void* userData) {
  return json_end_encode(fixup(userData)->encoder);
}

int addToOutput(const char* data, int length, void* userData) {
  // The output grows as needed: dates and indentation make a compact report
  // longer than any fixed multiple of its size.
  static_cast<std::string*>(userData)->append(data, static_cast<std::size_t>(length));
  return RurereCrashJSON_OK;
}

}  // namespace

std::optional<std::string> rurerecrashcrf_fixupCrashReport(std::string_view crashReport) {
  if (crashReport.data() == nullptr || crashReport.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::nullopt;
  }
  // A report is a JSON object. The decoder stops after the first value, so a
  // bare number at the start of damaged bytes would pass as a report of its own.
  const auto start = crashReport.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || crashReport[start] != '{') {
    RURERECRASH_LOG_ERROR("Could not decode report: not a JSON object");
    return std::nullopt;
  }
  std::vector<char> stringBuffer(kStringBufferSize);
  std::string output;
  output.reserve(crashReport.size() + crashReport.size() / 2);
  RurereCrashJSONEncodeContext encoder;
  json_begin_encode(&encoder, true, addToOutput, &output);
  auto context = std::make_unique<FixupContext>();
  context->encoder = &encoder;
  context->currentDepth = 0;
  context->output = &output;

  RurereCrashJSONDecodeCallbacks callbacks{};
  callbacks.onBooleanElement = onBoolean;
  callbacks.onFloatingPointElement = onFloatingPoint;
  callbacks.onIntegerElement = onInteger;
  callbacks.onUnsignedIntegerElement = onUnsignedInteger;
  callbacks.onNullElement = onNull;
  callbacks.onStringElement = onString;
  callbacks.onBeginObject = onBeginObject;
  callbacks.onBeginArray = onBeginArray;
  callbacks.onEndContainer = onEndContainer;
  callbacks.onEndData = onEndData;
  int errorOffset = 0;
  const int result =
      json_decode(crashReport.data(), static_cast<int>(crashReport.size()), stringBuffer.data(),
                  kStringBufferSize, &callbacks, context.get(), &errorOffset);
  if (result != RurereCrashJSON_OK) {
    RURERECRASH_LOG_ERROR("Could not decode report: %s", json_error_string(result));
    return std::nullopt;
  }
  return output;
}
