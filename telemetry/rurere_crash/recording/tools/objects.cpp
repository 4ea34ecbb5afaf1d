#include "telemetry/rurere_crash/recording/tools/objects.h"

#include <atomic>
#include <cstdint>
#include <typeinfo>

#include "telemetry/rurere_crash/recording/tools/format.h"
#include "telemetry/rurere_crash/recording/tools/memory.h"

namespace {

// One example of each type-information class the compiler emits: a class
// without bases, one with a single public base, one with several bases.
struct PlainProbe {
  virtual ~PlainProbe() = default;
};
struct SingleProbe : PlainProbe {};
struct OtherProbe {
  virtual ~OtherProbe() = default;
};
struct MultipleProbe : PlainProbe, OtherProbe {};

constexpr int kKnownTables = 3;
std::atomic<const void*> typeInfoTables[kKnownTables];

const void* vtableOf(const std::type_info& info) {
  return *reinterpret_cast<const void* const*>(&info);
}

// The type-information record of the polymorphic object at `object`, or null.
const void* typeInfoOf(const void* object) {
  if (object == nullptr) return nullptr;
  const void* vtable = nullptr;
  if (!mem_copy_safely(object, &vtable, sizeof vtable) || vtable == nullptr) return nullptr;
  const void* info = nullptr;
  // The word is arbitrary data: step back in integer arithmetic, since a
  // pointer step below a small value is undefined.
  const auto vtableAddress = reinterpret_cast<std::uintptr_t>(vtable);
  if (vtableAddress < sizeof(void*)) return nullptr;
  const auto* slot = reinterpret_cast<const void* const*>(vtableAddress - sizeof(void*));
  if (!mem_copy_safely(slot, &info, sizeof info) || info == nullptr) return nullptr;
  const void* infoVtable = nullptr;
  if (!mem_copy_safely(info, &infoVtable, sizeof infoVtable)) return nullptr;
  for (const auto& known : typeInfoTables) {
    if (known.load(std::memory_order_relaxed) == infoVtable && infoVtable != nullptr) return info;
  }
  return nullptr;
}

const char* nameOf(const void* info) {
  // std::type_info is {vtable pointer, name pointer}.
  const char* name = nullptr;
  const auto nameAddress = reinterpret_cast<std::uintptr_t>(info) + sizeof(void*);
  if (!mem_copy_safely(reinterpret_cast<const void*>(nameAddress), &name, sizeof name))
    return nullptr;
  return name;
}

}  // namespace

void cxx_objects_init();

namespace {
// Filled during static initialisation, before any handler can run; the
// explicit call stays for code that wants to be sure.
[[maybe_unused]] const bool tablesRecorded = (cxx_objects_init(), true);
}  // namespace

void cxx_objects_init() {
  typeInfoTables[0].store(vtableOf(typeid(PlainProbe)));
  typeInfoTables[1].store(vtableOf(typeid(SingleProbe)));
  typeInfoTables[2].store(vtableOf(typeid(MultipleProbe)));
}

bool cxx_is_valid_type_name(const void* name) {
  char text[129];
  const int readable = mem_copy_max_possible(name, text, 128);
  if (readable <= 0) return false;
  int i = text[0] == '*' ? 1 : 0;
  const int start = i;
  for (; i < readable; ++i) {
    const char c = text[i];
    if (c == '\0') return i > start;
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) return false;
  }
  return false;
}

RurereCrashObjectType cxx_object_type(const void* object) {
  const void* info = typeInfoOf(object);
  if (info == nullptr) return RurereCrashObjectTypeNone;
  return cxx_is_valid_type_name(nameOf(info)) ? RurereCrashObjectTypeObject
                                              : RurereCrashObjectTypeNone;
}

bool cxx_object_class_name(const void* object, char* buffer, int bufferLength) {
  if (bufferLength <= 0) return false;
  buffer[0] = '\0';
  const void* info = typeInfoOf(object);
  if (info == nullptr) return false;
  const char* name = nameOf(info);
  if (!cxx_is_valid_type_name(name)) return false;
  if (*name == '*') ++name;
  char text[129];
  const int readable = mem_copy_max_possible(name, text, 128);
  text[readable > 0 ? readable : 0] = '\0';
  int length = 0;
  while (text[length] != '\0') ++length;
  if (length >= bufferLength) return false;
  for (int i = 0; i <= length; ++i) buffer[i] = text[i];
  return true;
}

int cxx_get_description(const void* object, char* buffer, int bufferLength) {
  if (bufferLength <= 0) return 0;
  buffer[0] = '\0';
  char name[129];
  if (!cxx_object_class_name(object, name, sizeof name)) return 0;
  return rurerecrash_format(
      buffer, static_cast<std::size_t>(bufferLength), "<%s: 0x%016llx>", name,
      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(object)));
}
