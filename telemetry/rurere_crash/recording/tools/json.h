// JSON writing and reading for the crash recorder, without allocation.
//
// The encoder writes through a caller-supplied add-data callback in small
// chunks; the decoder reports elements through callbacks, using caller
// buffers for names and values; the embedding functions decode a JSON text
// or file and re-encode it into a document being written.
//
// Async-signal-safe: no allocation, no locks, no stdio, no exceptions; every
// buffer is on the caller's stack. No global state: any thread may call, but
// a context must not be shared between threads. Status codes: 0 success,
// 1 invalid character, 2 data too long, 3 cannot add data, 4 incomplete data,
// 5 invalid data.
#pragma once

#include <cstdint>

enum {
  RurereCrashJSON_OK = 0,
  RurereCrashJSON_ERROR_INVALID_CHARACTER = 1,
  RurereCrashJSON_ERROR_DATA_TOO_LONG = 2,
  RurereCrashJSON_ERROR_CANNOT_ADD_DATA = 3,
  RurereCrashJSON_ERROR_INCOMPLETE = 4,
  RurereCrashJSON_ERROR_INVALID_DATA = 5,
};

// The deepest nesting the encoder (and the decoder) accept.
constexpr int RURERECRASH_JSON_MAX_CONTAINER_DEPTH = 200;

// The text of a status code; "(unknown error)" for codes it does not know.
const char* json_error_string(int error);

// Receives every byte of output; returns a status code (non-zero stops the
// encoder, and 3 is reported).
using RurereCrashJSONAddDataFunc = int (*)(const char* data, int length, void* userData);

// Encoder state, owned by the caller (usually on its stack).
struct RurereCrashJSONEncodeContext {
  RurereCrashJSONAddDataFunc addJSONData;
  void* userData;
  int containerLevel;
  // Indexed by level; level 0 (the top) is never an object.
  char isObject[RURERECRASH_JSON_MAX_CONTAINER_DEPTH + 1];
  bool containerFirstEntry;
  bool prettyPrint;
};

void json_begin_encode(RurereCrashJSONEncodeContext* context, bool prettyPrint,
                       RurereCrashJSONAddDataFunc addJSONData, void* userData);
// Closes every container still open, innermost first.
int json_end_encode(RurereCrashJSONEncodeContext* context);

// Inside an object every element needs a name; elsewhere the name is ignored.
int json_add_boolean(RurereCrashJSONEncodeContext* context, const char* name, bool value);
// NaN and the infinities, which JSON cannot express, are written as null.
int json_add_floating_point(RurereCrashJSONEncodeContext* context, const char* name, double value);
int json_add_integer(RurereCrashJSONEncodeContext* context, const char* name, std::int64_t value);
int json_add_unsigned_integer(RurereCrashJSONEncodeContext* context, const char* name,
                              std::uint64_t value);
int json_add_null(RurereCrashJSONEncodeContext* context, const char* name);
// length -1 means the whole zero-terminated value; a null value writes null.
int json_add_string(RurereCrashJSONEncodeContext* context, const char* name, const char* value,
                    int length);
int json_begin_string_element(RurereCrashJSONEncodeContext* context, const char* name);
int json_append_string_element(RurereCrashJSONEncodeContext* context, const char* value,
                               int length);
int json_end_string_element(RurereCrashJSONEncodeContext* context);
// Bytes as a string of upper-case hexadecimal digit pairs.
int json_add_data_element(RurereCrashJSONEncodeContext* context, const char* name,
                          const char* value, int length);
int json_begin_data_element(RurereCrashJSONEncodeContext* context, const char* name);
int json_append_data_element(RurereCrashJSONEncodeContext* context, const char* value, int length);
int json_end_data_element(RurereCrashJSONEncodeContext* context);
// Opening more than RURERECRASH_JSON_MAX_CONTAINER_DEPTH containers fails
// with 2 (data too long).
int json_begin_object(RurereCrashJSONEncodeContext* context, const char* name);
int json_begin_array(RurereCrashJSONEncodeContext* context, const char* name);
int json_end_container(RurereCrashJSONEncodeContext* context);

// Decodes the JSON text and writes it into the context as the element
// `name`. When closeLastContainer is false, a container the embedded text
// ends while the context is at level 1 or 2 stays open for the caller.
int json_add_json_element(RurereCrashJSONEncodeContext* context, const char* name,
                          const char* jsonData, int jsonDataLength, bool closeLastContainer);
// The same for the JSON document in a file, read through a small window.
int json_add_json_from_file(RurereCrashJSONEncodeContext* context, const char* name,
                            const char* filename, bool closeLastContainer);

// Element callbacks; names are null inside arrays and for the top-level
// element. A non-zero return stops the decode with that code.
struct RurereCrashJSONDecodeCallbacks {
  int (*onBooleanElement)(const char* name, bool value, void* userData);
  int (*onFloatingPointElement)(const char* name, double value, void* userData);
  int (*onIntegerElement)(const char* name, std::int64_t value, void* userData);
  int (*onUnsignedIntegerElement)(const char* name, std::uint64_t value, void* userData);
  int (*onNullElement)(const char* name, void* userData);
  int (*onStringElement)(const char* name, const char* value, void* userData);
  int (*onBeginObject)(const char* name, void* userData);
  int (*onBeginArray)(const char* name, void* userData);
  int (*onEndContainer)(void* userData);
  int (*onEndData)(void* userData);
};

// Decodes one element and then calls onEndData. The first quarter of
// stringBuffer holds element names, the rest string values and number texts.
// On failure *errorOffset (when given) receives the byte offset where the
// decode stopped. Nesting deeper than RURERECRASH_JSON_MAX_CONTAINER_DEPTH
// fails with 2.
int json_decode(const char* data, int length, char* stringBuffer, int stringBufferLength,
                const RurereCrashJSONDecodeCallbacks* callbacks, void* userData, int* errorOffset);
