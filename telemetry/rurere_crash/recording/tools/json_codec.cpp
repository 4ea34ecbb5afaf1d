/*
 * Turns platform::Value trees into JSON text and back by driving the C-style encoder and decoder
 * of json.h. Encoding walks the tree recursively and lets the encoder append its output to one
 * std::string. Decoding runs the other way: the decoder calls a table of callbacks, which pass
 * each element to a Builder that keeps a stack of the open containers. Both directions carry int
 * status codes, zero meaning success, and keep a more telling error beside them, which the public
 * functions prefer when they report a failure. A path lookup over Value trees and a printf-style
 * error maker complete the set.
 */
#include "telemetry/rurere_crash/recording/tools/json_codec.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <memory>
#include <new>
#include <vector>

#include "telemetry/rurere_crash/recording/tools/date_text.h"
#include "telemetry/rurere_crash/recording/tools/format.h"
#include "telemetry/rurere_crash/recording/tools/json.h"

namespace rurere {
namespace {

using platform::Value;

platform::Error codecError(const std::string& text) {
  return platform::Error::make(kRurereCrashJSONCodecErrorDomain, 0, text);
}

// Formats into a zero-filled 4096-byte heap buffer, so the text ends at the first zero byte and
// its length is bounded by that buffer. It works on a copy of args, which leaves the caller's list
// valid for its own va_end.
std::string formatText(const char* format, va_list args) {
  std::vector<char> buffer(4096);
  va_list copy;
  va_copy(copy, args);
  rurerecrash_vformat(buffer.data(), buffer.size(), format, copy);
  va_end(copy);
  return std::string(buffer.data());
}

// The separate declaration carries the attribute that lets the compiler check arguments against
// the pattern.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  std::string text = formatText(pattern, args);
  va_end(args);
  return text;
}

// The three numeric kinds share one name, because JSON has a single number type. The switch has no
// default, so a kind value outside the list falls through to "Unknown".
const char* kindName(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null:
      return "Null";
    case Value::Kind::boolean:
      return "Boolean";
    case Value::Kind::integer:
    case Value::Kind::unsignedInteger:
    case Value::Kind::real:
      return "Number";
    case Value::Kind::string:
      return "String";
    case Value::Kind::bytes:
      return "Data";
    case Value::Kind::date:
      return "Date";
    case Value::Kind::array:
      return "Array";
    case Value::Kind::dictionary:
      return "Dictionary";
    case Value::Kind::error:
      return "Error";
  }
  return "Unknown";
}

// ------------------------------------------------------------ encoding

int appendToString(const char* data, int length, void* userData) {
  // The append may allocate, and an exception must not unwind through the C-style encoder that
  // calls this, so running out of memory becomes a status code that stops the encoding.
  try {
    static_cast<std::string*>(userData)->append(data, static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return RurereCrashJSON_ERROR_CANNOT_ADD_DATA;
  }
  return RurereCrashJSON_OK;
}

// Writes one Value tree into a context that json_begin_encode must already have set up. The
// context is borrowed and has to outlive the encoder.
class Encoder final {
 public:
  Encoder(RurereCrashJSONEncodeContext* context, bool sorted)
      : context_(context), sorted_(sorted) {}

  // Recurses through arrays directly and through dictionaries by way of encodeDictionary. The
  // first non-zero status is returned through every level at once, leaving the open containers
  // unclosed, so the output is usable only when the result is 0.
  int encode(const char* name, const Value& value) {
    switch (value.kind()) {
      case Value::Kind::null:
        return json_add_null(context_, name);
      case Value::Kind::boolean:
        return json_add_boolean(context_, name, *value.boolValue());
      case Value::Kind::integer:
        return json_add_integer(context_, name, *value.intValue());
      case Value::Kind::unsignedInteger:
        return json_add_unsigned_integer(context_, name, *value.uintValue());
      case Value::Kind::real:
        return json_add_floating_point(context_, name, *value.doubleValue());
      case Value::Kind::string: {
        const std::string& text = *value.string();
        // Passing the size hands over the whole std::string, where -1 would end the text at its
        // first zero byte.
        const int result =
            json_add_string(context_, name, text.data(), static_cast<int>(text.size()));
        // Only this status gets its own message, since the offending text is known here. Other
        // failures are described later from the status code alone.
        if (result == RurereCrashJSON_ERROR_INVALID_CHARACTER && !error_) {
          error_ = codecError("Invalid character in " + text);
        }
        return result;
      }
      case Value::Kind::bytes: {
        const auto& bytes = *value.bytes();
        return json_add_data_element(context_, name, reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
      }
      case Value::Kind::date: {
        // The cast drops the fraction towards zero: 1.9 s after the epoch becomes 1, and 0.5 s
        // before it becomes 0.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(value.dateValue()->time_since_epoch());
        // "YYYY-MM-DDTHH:MM:SSZ" has 20 characters, and the last byte is for the terminating zero
        // that the length of -1 below relies on.
        char text[21];
        utc_date_string(static_cast<time_t>(seconds.count()), text);
        return json_add_string(context_, name, text, -1);
      }
      case Value::Kind::array: {
        if (const int result = json_begin_array(context_, name)) return result;
        for (const Value& element : *value.arrayValue()) {
          // Array elements have no name, and the encoder ignores names outside objects.
          if (const int result = encode(nullptr, element)) return result;
        }
        return json_end_container(context_);
      }
      case Value::Kind::dictionary:
        return encodeDictionary(name, *value.dictionaryValue());
      case Value::Kind::error:
        break;
    }
    // Reached through the break for error values, which have no JSON form.
    if (!error_) error_ = codecError(std::string("Could not determine type of ") + kindName(value));
    return RurereCrashJSON_ERROR_INVALID_DATA;
  }

  std::optional<platform::Error>& error() { return error_; }

 private:
  static std::string keyText(const Value& key) {
    return key.isString() ? *key.string() : key.description();
  }

  int encodeDictionary(const char* name, const Value::Dictionary& dictionary) {
    if (const int result = json_begin_object(context_, name)) return result;
    // Sorting pointers gives the output order without copying entries or touching the const
    // dictionary.
    std::vector<const Value::Dictionary::Entry*> entries;
    entries.reserve(dictionary.size());
    for (const auto& entry : dictionary) entries.push_back(&entry);
    if (sorted_ && !entries.empty()) {
      // Sorting needs keys of one kind. Strings compare by bytes, so "10" precedes "9" and "B"
      // precedes "a", while numeric keys compare as doubles, so 9 precedes 10. A mixture keeps the
      // dictionary's own order, and the stable sort does the same for keys that compare equal.
      const bool allStrings = std::all_of(entries.begin(), entries.end(),
                                          [](const auto* e) { return e->first.isString(); });
      const bool allNumbers = std::all_of(entries.begin(), entries.end(),
                                          [](const auto* e) { return e->first.isNumber(); });
      if (allStrings) {
        std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
          return *a->first.string() < *b->first.string();
        });
      } else if (allNumbers) {
        std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
          return *a->first.doubleValue() < *b->first.doubleValue();
        });
      }
    }
    for (const auto* entry : entries) {
      const std::string key = keyText(entry->first);
      if (const int result = encode(key.c_str(), entry->second)) return result;
    }
    return json_end_container(context_);
  }

  RurereCrashJSONEncodeContext* context_;
  bool sorted_;
  std::optional<platform::Error> error_;
};

// ------------------------------------------------------------ decoding

class Builder final {
 public:
  explicit Builder(int options) : options_(options) {}

  // Adds a finished value to the innermost open container. An empty stack means that a scalar
  // stands at the top level, which is refused. A null name in a dictionary is stored under the
  // empty key.
  int addValue(const char* name, Value value) {
    if (stack_.empty()) {
      if (!error_) {
        error_ = codecError(format("Type %s not allowed as top level container", kindName(value)));
      }
      return RurereCrashJSON_ERROR_INVALID_DATA;
    }
    Value* current = stack_.back();
    if (auto* dictionary = current->dictionaryValue()) {
      dictionary->set(Value(std::string(name == nullptr ? "" : name)), std::move(value));
    } else {
      current->arrayValue()->push_back(std::move(value));
    }
    return RurereCrashJSON_OK;
  }

  int addNull(const char* name) {
    if (!stack_.empty()) {
      const Value* current = stack_.back();
      // An ignored null reports success, so decoding goes on and later array elements move up:
      // [1,null,2] becomes [1,2]. With no container open the options do not apply, and addValue
      // refuses the null.
      if (current->isArray() && (options_ & RurereCrashJSONDecodeOptionIgnoreNullsInArrays))
        return 0;
      if (current->isDictionary() && (options_ & RurereCrashJSONDecodeOptionIgnoreNullsInObjects)) {
        return 0;
      }
    }
    return addValue(name, Value());
  }

  int beginContainer(const char* name, Value container) {
    Value* added = nullptr;
    // The root is stored only once. After its end the stack is empty but top_ is still set, so a
    // second top-level container is rejected instead of replacing the first.
    if (!top_) {
      top_ = std::move(container);
      added = &*top_;
    } else if (stack_.empty()) {
      if (!error_) error_ = codecError("Already at the top level; no container left to end");
      return RurereCrashJSON_ERROR_INVALID_DATA;
    } else {
      Value* current = stack_.back();
      if (auto* dictionary = current->dictionaryValue()) {
        const std::string key(name == nullptr ? "" : name);
        dictionary->set(Value(key), std::move(container));
        // The container was moved into its parent, so the stack needs the address of the stored
        // element, not of the parameter. Later children are added through that pointer.
        added = dictionary->find(key);
      } else {
        auto* array = current->arrayValue();
        array->push_back(std::move(container));
        added = &array->back();
      }
    }
    stack_.push_back(added);
    return RurereCrashJSON_OK;
  }

  int endContainer() {
    if (stack_.empty()) {
      if (!error_) error_ = codecError("Already at the top level; no container left to end");
      return RurereCrashJSON_ERROR_INVALID_DATA;
    }
    // Popping only closes the container. The value already sits in its parent, so nothing has to
    // be attached here.
    stack_.pop_back();
    return RurereCrashJSON_OK;
  }

  std::optional<Value>& top() { return top_; }
  std::optional<platform::Error>& error() { return error_; }

 private:
  int options_;
  std::optional<Value> top_;
  // Each points into its parent, which does not change while the child is
  // being filled.
  std::vector<Value*> stack_;
  std::optional<platform::Error> error_;
};

// Callbacks must not throw through the C-style decoder: allocation failures
// become "Cannot add data".
template <class F>
int guarded(F&& f) {
  try {
    return f();
  } catch (const std::exception&) {
    return RurereCrashJSON_ERROR_CANNOT_ADD_DATA;
  }
}

Builder& builderOf(void* userData) {
  return *static_cast<Builder*>(userData);
}

// The entries are positional and must follow the member order of RurereCrashJSONDecodeCallbacks.
// The null, begin-object and begin-array callbacks share one signature, as do the last two, so
// swapping those would still compile.
constexpr RurereCrashJSONDecodeCallbacks kBuilderCallbacks = {
    [](const char* name, bool value, void* userData) {
      return guarded([&] { return builderOf(userData).addValue(name, Value(value)); });
    },
    [](const char* name, double value, void* userData) {
      return guarded([&] { return builderOf(userData).addValue(name, Value(value)); });
    },
    [](const char* name, std::int64_t value, void* userData) {
      return guarded([&] { return builderOf(userData).addValue(name, Value(value)); });
    },
    [](const char* name, std::uint64_t value, void* userData) {
      return guarded([&] { return builderOf(userData).addValue(name, Value(value)); });
    },
    [](const char* name, void* userData) {
      return guarded([&] { return builderOf(userData).addNull(name); });
    },
    [](const char* name, const char* value, void* userData) {
      // The text is copied because it lies in the decode buffer, which does not outlive the decode
      // call.
      return guarded([&] { return builderOf(userData).addValue(name, Value(std::string(value))); });
    },
    [](const char* name, void* userData) {
      return guarded([&] { return builderOf(userData).beginContainer(name, Value::dictionary()); });
    },
    [](const char* name, void* userData) {
      return guarded([&] { return builderOf(userData).beginContainer(name, Value::array()); });
    },
    [](void* userData) { return guarded([&] { return builderOf(userData).endContainer(); }); },
    [](void*) { return 0; },
};

}  // namespace

std::optional<std::string> RurereCrashJSONCodec::encode(const platform::Value& object,
                                                        int encodeOptions,
                                                        std::optional<platform::Error>* error) {
  std::string output;
  RurereCrashJSONEncodeContext context;
  // Must run before the Encoder uses the context, which starts uninitialised. No json_end_encode
  // is needed afterwards, because a successful encode closes each container it opens.
  json_begin_encode(&context, (encodeOptions & RurereCrashJSONEncodeOptionPrettyPrint) != 0,
                    appendToString, &output);
  Encoder encoder(&context, (encodeOptions & RurereCrashJSONEncodeOptionSorted) != 0);
  const int result = encoder.encode(nullptr, object);
  if (result != 0) {
    if (error != nullptr) {
      *error = encoder.error() ? *encoder.error() : codecError(json_error_string(result));
    }
    return std::nullopt;
  }
  if (error != nullptr) error->reset();
  return output;
}

std::optional<platform::Value> RurereCrashJSONCodec::decode(std::string_view data,
                                                            int decodeOptions,
                                                            std::optional<platform::Error>* error) {
  // The decoder splits this buffer, a quarter for names and the rest for values: about 37,500 and
  // 112,500 bytes. It is on the heap, being large for a stack.
  constexpr int kBufferLength = 150001;
  std::vector<char> buffer(kBufferLength);
  Builder builder(decodeOptions);
  int errorOffset = 0;
  const int result = json_decode(data.data(), static_cast<int>(data.size()), buffer.data(),
                                 kBufferLength, &kBuilderCallbacks, &builder, &errorOffset);
  if (result == 0) {
    if (error != nullptr) error->reset();
    return std::move(builder.top());
  }
  // The builder's message wins when it refused an element. Otherwise the text comes from the
  // status code and the byte offset where the decoder stopped.
  if (error != nullptr) {
    *error = builder.error()
                 ? *builder.error()
                 : codecError(format("%s (offset %d)", json_error_string(result), errorOffset));
  }
  // A partial tree comes back together with the error set above, so a returned value alone does
  // not prove success. If decoding failed before the first container opened, there is nothing to
  // keep.
  if ((decodeOptions & RurereCrashJSONDecodeOptionKeepPartialObject) != 0 && builder.top()) {
    return std::move(builder.top());
  }
  return std::nullopt;
}

const platform::Value* key_path_deep_search(const platform::Value& container,
                                            std::string_view keyPath) {
  while (!keyPath.empty() && keyPath.front() == '/') keyPath.remove_prefix(1);
  const Value* current = &container;
  if (keyPath.empty()) return current;
  for (;;) {
    // Without a further slash, find gives npos and substr takes the whole remainder. For "a/1/b"
    // the components are "a", "1" and "b": a key, an index and a key.
    const auto slash = keyPath.find('/');
    const std::string_view component = keyPath.substr(0, slash);
    if (current->isDictionary()) {
      current = current->find(component);
    } else if (current->isArray()) {
      // from_chars leaves index at 0 when it finds no digits, so without this check a word such as
      // "name" would select the first element.
      if (!component.empty() && (component.front() < '0' || component.front() > '9'))
        return nullptr;
      std::size_t index = 0;
      // An empty component keeps index 0, so "a/" on an array under "a" gives its first element.
      // "2x" reads as 2, because parsing stops at the first non-digit.
      if (!component.empty()) {
        std::from_chars(component.data(), component.data() + component.size(), index);
      }
      const auto& array = *current->arrayValue();
      if (index >= array.size()) return nullptr;
      current = &array[index];
    } else {
      return nullptr;
    }
    if (current == nullptr) return nullptr;
    if (slash == std::string_view::npos) return current;
    keyPath.remove_prefix(slash + 1);
  }
}

platform::Error error_with_domain_code_format(const std::string& domain, std::int64_t code,
                                              const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Variadic arguments cannot be passed on to another variadic function, so this calls formatText
  // with the list. The parameter also hides the helper named format.
  std::string text = formatText(format, args);
  va_end(args);
  return platform::Error::make(domain, code, std::move(text));
}

}  // namespace rurere
