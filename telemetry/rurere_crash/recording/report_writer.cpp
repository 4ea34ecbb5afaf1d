/*
 * Writes crash reports as JSON in two forms: a standard report on the whole process, and a minimal
 * one that embeds the report a second crash interrupted. Both open a file through a static buffer,
 * freeze the cached thread data, fill a table of element functions and start a JSON encoder whose
 * output reaches the file through addJSONData. The section functions write through that table,
 * with flushes between sections. The order matters: listing the images fills g_imagesScratch,
 * which the backtraces written later consult for frames the image cache cannot name. The setters
 * at the end are called outside a crash and leave their values in globals for the writers to load.
 */
#include "telemetry/rurere_crash/recording/report_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telemetry/rurere_crash/recording/monitors/exception_monitor.h"
#include "telemetry/rurere_crash/recording/monitors/signal_info.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/cached_data.h"
#include "telemetry/rurere_crash/recording/tools/file_utils.h"
#include "telemetry/rurere_crash/recording/tools/format.h"
#include "telemetry/rurere_crash/recording/tools/identifiers.h"
#include "telemetry/rurere_crash/recording/tools/loader_images.h"
#include "telemetry/rurere_crash/recording/tools/logger.h"
#include "telemetry/rurere_crash/recording/tools/machine_context.h"
#include "telemetry/rurere_crash/recording/tools/memory.h"
#include "telemetry/rurere_crash/recording/tools/objects.h"
#include "telemetry/rurere_crash/recording/tools/scope_sync.h"
#include "telemetry/rurere_crash/recording/tools/stack_cursor.h"
#include "telemetry/rurere_crash/recording/tools/thread_suspension.h"
#include "telemetry/rurere_crash/recording/tools/threads.h"

namespace {

constexpr const char* kReportVersion = "3.2.0";
// Static, not on the signal stack: large enough that a report goes out in a
// few writes (each section is still flushed, so that what was written
// survives a fault in the next one). The recrash report has its own: it is
// written while the interrupted standard report still holds the first.
constexpr int kWriteBufferSize = 16384;
alignas(64) char g_standardWriteBuffer[kWriteBufferSize];
alignas(64) char g_recrashWriteBuffer[kWriteBufferSize];
// What the list of images reads the loader's state into, static for the
// same reason. Only the standard report lists images.
RurereCrashLoaderImagesScratch g_imagesScratch;
// Limits the walks this code starts itself. A cursor that came with the crash is used as it is,
// with whatever depth it was set up for.
constexpr int kMaxBacktraceDepth = 150;
// Counted from the stack pointer against the direction of growth. With a stack that grows down,
// these 20 words lie at and above the pointer and the 10 below lie under it, so a dump covers 240
// bytes.
constexpr int kStackContentsPushedDistance = 20;  // words of 8 bytes: 160 bytes
constexpr int kStackContentsPoppedDistance = 10;  // 80 bytes
constexpr int kStackContentsTotalDistance =
    kStackContentsPushedDistance + kStackContentsPoppedDistance;
constexpr int kDefaultMemorySearchDepth = 15;
// Both the size of the buffers a candidate string is copied into and the limit within which its
// terminator must be found, so a buffer that passed isValidString can be written as an ordinary C
// string.
constexpr int kMaxStringBytes = 500;

// Settings, replaced from ordinary threads and read by the writers with
// every other thread stopped.
std::mutex g_userInfoMutex;
// Owns a heap array made by rurerecrashreport_set_user_info_json, or is null when no user data is
// set. The text is not changed once published: a new value is a new array swapped in, so a reader
// sees either the old text or the new one, not a mixture.
std::atomic<char*> g_userInfoJSON{nullptr};
// Off by default. When set, the standard report follows the crashed thread's registers and stack
// words to the memory they point at; other threads and the minimal report leave that out.
std::atomic<bool> g_introspectMemory{false};
std::mutex g_classesMutex;
std::vector<std::string> g_doNotIntrospectClasses;

// --- Element operations ----------------------------------------------------

RurereCrashJSONEncodeContext* json(const RurereCrashReportWriter* writer) {
  return writer->context;
}

void addBooleanElement(const RurereCrashReportWriter* writer, const char* name, bool value) {
  json_add_boolean(json(writer), name, value);
}
void addFloatingPointElement(const RurereCrashReportWriter* writer, const char* name,
                             double value) {
  json_add_floating_point(json(writer), name, value);
}
void addIntegerElement(const RurereCrashReportWriter* writer, const char* name,
                       std::int64_t value) {
  json_add_integer(json(writer), name, value);
}
void addUIntegerElement(const RurereCrashReportWriter* writer, const char* name,
                        std::uint64_t value) {
  json_add_unsigned_integer(json(writer), name, value);
}
void addStringElement(const RurereCrashReportWriter* writer, const char* name, const char* value) {
  // The -1 stands in for a length: callers hand over a null-terminated string here, while code
  // that knows the length, such as addTextFileLinesElement, passes it instead.
  json_add_string(json(writer), name, value, -1);
}

// Streams a whole file into one JSON string in pieces of up to 512 bytes, so the file's size does
// not matter to the stack. A file that cannot be opened adds no element at all, since the open
// comes before the element is begun.
void addTextFileElement(const RurereCrashReportWriter* writer, const char* name,
                        const char* filePath) {
  int fd = -1;
  do {
    // A signal can interrupt open before it has done anything; that is not a failure of the file,
    // so the call is repeated.
    fd = ::open(filePath, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    RURERECRASH_LOG_ERROR("Could not open file %s: %s", filePath, rurerecrash_strerror(errno));
    return;
  }
  if (json_begin_string_element(json(writer), name) != RurereCrashJSON_OK) {
    RURERECRASH_LOG_ERROR("Could not start string element");
  } else {
    char buffer[512];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      // An interrupted read has delivered nothing and is tried again. Any other error is treated
      // like the end of the file, and the string keeps what was read up to then.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (json_append_string_element(json(writer), buffer, static_cast<int>(got)) !=
          RurereCrashJSON_OK) {
        RURERECRASH_LOG_ERROR("Could not append string element");
        break;
      }
    }
    // Runs after a failed append too, because the string element was begun and has to be ended
    // before anything else is written to the encoder.
    json_end_string_element(json(writer));
  }
  ::close(fd);
}

// Writes a text file as an array with one string per line read. Both buffers are on the stack,
// 1024 bytes each: one serves the reader, the other receives the line. A file that cannot be
// opened leaves the element out.
void addTextFileLinesElement(const RurereCrashReportWriter* writer, const char* name,
                             const char* filePath) {
  char readBuffer[1024];
  RurereCrashBufferedReader reader;
  if (!rurerecrashfu_openBufferedReader(&reader, filePath, readBuffer, sizeof readBuffer)) return;
  json_begin_array(json(writer), name);
  char line[1024];
  for (;;) {
    // The length is both input and output: it goes in as the room in the buffer and comes back as
    // the number of bytes stored, so it must be set again for each line.
    int length = sizeof line;
    rurerecrashfu_readBufferedReaderUntilChar(&reader, '\n', line, &length);
    // No bytes at all means the end of the file. An empty line still counts one byte, its newline,
    // so it does not end the loop: its length drops from 1 to 0 and it becomes an empty string in
    // the array.
    if (length <= 0) break;
    if (line[length - 1] == '\n') --length;
    // The line is not null-terminated here, so its length is passed along. The name is null
    // because array elements carry none.
    json_add_string(json(writer), nullptr, line, length);
  }
  json_end_container(json(writer));
  rurerecrashfu_closeBufferedReader(&reader);
}

// Embeds the JSON of a file under the given name. A failure is logged and not passed on, so the
// caller carries on with its next element.
void addJSONFileElement(const RurereCrashReportWriter* writer, const char* name,
                        const char* filePath, bool closeLastContainer) {
  const int result = json_add_json_from_file(json(writer), name, filePath, closeLastContainer);
  if (result != RurereCrashJSON_OK) {
    RURERECRASH_LOG_ERROR("Could not add JSON data from file %s: %s", filePath,
                          json_error_string(result));
  }
}

void addDataElement(const RurereCrashReportWriter* writer, const char* name, const char* value,
                    int length) {
  json_add_data_element(json(writer), name, value, length);
}
void beginDataElement(const RurereCrashReportWriter* writer, const char* name) {
  json_begin_data_element(json(writer), name);
}
void appendDataElement(const RurereCrashReportWriter* writer, const char* value, int length) {
  json_append_data_element(json(writer), value, length);
}
void endDataElement(const RurereCrashReportWriter* writer) {
  json_end_data_element(json(writer));
}

// A missing UUID is written as an explicit JSON null, so the field is there for every image
// whether or not it has one.
void addUUIDElement(const RurereCrashReportWriter* writer, const char* name,
                    const unsigned char* value) {
  if (value == nullptr) {
    json_add_null(json(writer), name);
    return;
  }
  // The text form of a UUID takes 36 characters, 32 hex digits and 4 hyphens, plus the terminator.
  char text[37];
  uuid_bytes_to_text(value, text);
  json_add_string(json(writer), name, text, -1);
}

// Embeds text that is already JSON, such as the scope values and the user data. The text must not
// be null, as its length is taken first; the callers here test the pointer before they call.
void addJSONElement(const RurereCrashReportWriter* writer, const char* name,
                    const char* jsonElement, bool closeLastContainer) {
  const int length = static_cast<int>(std::strlen(jsonElement));
  const int result =
      json_add_json_element(json(writer), name, jsonElement, length, closeLastContainer);
  if (result != RurereCrashJSON_OK) {
    char errorText[100];
    rurerecrash_format(errorText, sizeof errorText, "Invalid JSON data: %s",
                       json_error_string(result));
    // Text the encoder refuses is kept for whoever reads the report: an object under the same name
    // holds the reason and the raw text as an ordinary string. For a scope value named "tags",
    // that gives "tags" with the fields "error" and "json_data".
    json_begin_object(json(writer), name);
    json_add_string(json(writer), "error", errorText, -1);
    json_add_string(json(writer), "json_data", jsonElement, length);
    json_end_container(json(writer));
  }
}

void beginObject(const RurereCrashReportWriter* writer, const char* name) {
  json_begin_object(json(writer), name);
}
void beginArray(const RurereCrashReportWriter* writer, const char* name) {
  json_begin_array(json(writer), name);
}
void endContainer(const RurereCrashReportWriter* writer) {
  json_end_container(json(writer));
}

// Fills the table through which all sections write. The writer keeps a bare pointer to the encoder
// context, so the context must live as long as the writer; both are locals of the function that
// writes the report. The context may still be uninitialised here, as json_begin_encode runs next
// and before the first element.
void prepareReportWriter(RurereCrashReportWriter* writer, RurereCrashJSONEncodeContext* context) {
  writer->addBooleanElement = addBooleanElement;
  writer->addFloatingPointElement = addFloatingPointElement;
  writer->addIntegerElement = addIntegerElement;
  writer->addUIntegerElement = addUIntegerElement;
  writer->addStringElement = addStringElement;
  writer->addTextFileElement = addTextFileElement;
  writer->addTextFileLinesElement = addTextFileLinesElement;
  writer->addJSONFileElement = addJSONFileElement;
  writer->addDataElement = addDataElement;
  writer->beginDataElement = beginDataElement;
  writer->appendDataElement = appendDataElement;
  writer->endDataElement = endDataElement;
  writer->addUUIDElement = addUUIDElement;
  writer->addJSONElement = addJSONElement;
  writer->beginObject = beginObject;
  writer->beginArray = beginArray;
  writer->endContainer = endContainer;
  writer->context = context;
}

// The encoder's output function: userData is the buffered writer given to json_begin_encode. A
// failed write becomes an encoder error code, which is how the encoder learns that its data did
// not get out.
int addJSONData(const char* data, int length, void* userData) {
  auto* bufferedWriter = static_cast<RurereCrashBufferedWriter*>(userData);
  return rurerecrashfu_writeBufferedWriter(bufferedWriter, data, length)
             ? RurereCrashJSON_OK
             : RurereCrashJSON_ERROR_CANNOT_ADD_DATA;
}

// --- Memory contents -------------------------------------------------------

bool isValidString(const void* address, char* buffer) {
  if (address == nullptr) return false;
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  // Keeps the 500 bytes to be copied from running past the top of the address space, where address
  // plus length would wrap round to low memory. Small integers or all-ones values found in
  // registers get this far as supposed addresses.
  if (start > UINTPTR_MAX - kMaxStringBytes) return false;
  // The address is a guess taken from a register, a stack word or a message, so it is not read
  // directly; the check then works on the copy, which can no longer change or vanish.
  if (!mem_copy_safely(address, buffer, kMaxStringBytes)) return false;
  return string_is_null_terminated_utf8(buffer, 4, kMaxStringBytes);
}

// Decides whether a value is worth an entry: it must be non-zero and lead to a recognised C++
// object or a readable string. Most register values are counters, flags or code addresses, and
// this test keeps them out of the report.
bool isNotableAddress(std::uintptr_t address) {
  if (address == 0) return false;
  const void* object = reinterpret_cast<const void*>(address);
  if (cxx_object_type(object) != RurereCrashObjectTypeNone) return true;
  char buffer[kMaxStringBytes];
  return isValidString(object, buffer);
}

// Describes what lies at an address in one object: a C++ object with its class name, a null
// pointer, a string with its text, or "unknown". It does not ask whether the address is notable,
// so a caller that names an address outright gets an entry in any case.
void writeMemoryContents(const RurereCrashReportWriter* writer, const char* key,
                         std::uintptr_t address, int* limit) {
  (*limit)--;
  const void* object = reinterpret_cast<const void*>(address);
  writer->beginObject(writer, key);
  writer->addUIntegerElement(writer, "address", address);
  char className[160];
  // Both tests must succeed. An object whose class name cannot be had falls through to the tests
  // below and may still be reported as a string or as unknown.
  if (cxx_object_type(object) == RurereCrashObjectTypeObject &&
      cxx_object_class_name(object, className, sizeof className)) {
    // A C++ object shows its dynamic type; it has no member list to walk.
    writer->addStringElement(writer, "type", "objc_object");
    writer->addStringElement(writer, "class", className);
  } else if (address == 0) {
    // Not reached from writeMemoryContentsIfNotable, which drops zero beforehand. It serves the
    // address parsed from an exception's reason, which can be zero.
    writer->addStringElement(writer, "type", "null_pointer");
  } else {
    char buffer[kMaxStringBytes];
    if (isValidString(object, buffer)) {
      writer->addStringElement(writer, "type", "string");
      writer->addStringElement(writer, "value", buffer);
    } else {
      writer->addStringElement(writer, "type", "unknown");
    }
  }
  writer->endContainer(writer);
}

void writeMemoryContentsIfNotable(const RurereCrashReportWriter* writer, const char* key,
                                  std::uintptr_t address) {
  if (!isNotableAddress(address)) return;
  int limit = kDefaultMemorySearchDepth;
  writeMemoryContents(writer, key, address, &limit);
}

// --- Sections --------------------------------------------------------------

const char* processName(const RurereCrash_MonitorContext* context) {
  // The name given with this crash comes first, then the one gathered with the system facts. The
  // last resort is the C library's own record of the program name, which needs no preparation by
  // the recorder.
  if (context->processName != nullptr) return context->processName;
  if (context->System.processName != nullptr) return context->System.processName;
  return program_invocation_short_name;
}

// Writes the header that identifies a report. The type is "standard" or "minimal", which tells a
// reader which sections to expect. The timestamp is the time of writing in whole seconds since the
// epoch.
void writeReportInfo(const RurereCrashReportWriter* writer, const char* key, const char* type,
                     const char* reportID, const char* process) {
  writer->beginObject(writer, key);
  writer->addStringElement(writer, "version", kReportVersion);
  writer->addStringElement(writer, "id", reportID);
  writer->addStringElement(writer, "process_name", process);
  writer->addIntegerElement(writer, "timestamp", static_cast<std::int64_t>(::time(nullptr)));
  writer->addStringElement(writer, "type", type);
  writer->endContainer(writer);
}

// Called back for each image while the list is open. The userData is the writer itself, and the
// object has no name because it is an element of an array. The two crash info messages are left
// out when the image has none.
void writeBinaryImage(const RurereCrashBinaryImage* image, void* userData) {
  const auto* writer = static_cast<const RurereCrashReportWriter*>(userData);
  writer->beginObject(writer, nullptr);
  writer->addUIntegerElement(writer, "image_addr", image->address);
  writer->addUIntegerElement(writer, "image_vmaddr", image->vmAddress);
  writer->addUIntegerElement(writer, "image_size", image->size);
  writer->addStringElement(writer, "name", image->name);
  writer->addUUIDElement(writer, "uuid", image->uuid);
  writer->addIntegerElement(writer, "cpu_type", image->cpuType);
  writer->addIntegerElement(writer, "cpu_subtype", image->cpuSubType);
  writer->addUIntegerElement(writer, "major_version", image->majorVersion);
  writer->addUIntegerElement(writer, "minor_version", image->minorVersion);
  writer->addUIntegerElement(writer, "revision_version", image->revisionVersion);
  if (image->crashInfoMessage != nullptr) {
    writer->addStringElement(writer, "crash_info_message", image->crashInfoMessage);
  }
  if (image->crashInfoMessage2 != nullptr) {
    writer->addStringElement(writer, "crash_info_message2", image->crashInfoMessage2);
  }
  writer->endContainer(writer);
}

// The cursor that walks a thread's stack: the crash's own for the thread
// that crashed, when it has one, else a walk of the thread's context.
RurereCrashStackCursor* threadCursor(const RurereCrash_MonitorContext* crash,
                                     const RurereCrashMachineContext* machineContext,
                                     RurereCrashStackCursor* ownCursor) {
  // Threads are compared by their ID, not by the address of their context, so a separately filled
  // context for the crashed thread gets the crash's cursor as well. All three pointers are needed
  // for that; without a recorded cursor the walk starts from the registers in the context.
  if (crash->stackCursor != nullptr && crash->offendingMachineContext != nullptr &&
      machineContext->thisThread == crash->offendingMachineContext->thisThread) {
    // The same cursor is walked more than once: in the standard report first for the list of
    // images, then for the backtrace. Without the reset the second walk would go on where the
    // first one stopped and show no frames or just the last ones.
    crash->stackCursor->resetCursor(crash->stackCursor);
    return crash->stackCursor;
  }
  // The result points into the caller's own cursor, which must therefore stay in scope for as long
  // as the returned pointer is used.
  stack_cursor_init_with_machine_context(ownCursor, kMaxBacktraceDepth, machineContext);
  return ownCursor;
}

// Where a frame's code lies: a return address points after its call.
std::uintptr_t frameLookupAddress(const RurereCrashStackEntry& entry) {
  // The address after a call may already belong to the next function when the call is the last
  // instruction. For a five-byte call at 0x1000 the return address is 0x1005, and the lookup uses
  // 0x1004, which is still inside the call. An address that is itself an instruction is used
  // unchanged.
  return entry.isInstructionAddress ? entry.address : entry.address - 1;
}

// The crashing thread's frames as the report will show them, for the list
// of images to cover.
std::uintptr_t g_crashedFrames[RurereCrashLoaderImagesScratch::kMaxFrames];

// Walks the crashed thread's stack once ahead of the backtrace and stores the lookup addresses in
// g_crashedFrames, up to its size. It returns how many were stored, 0 when the crash has no
// machine context; the list of images is then made without frames to cover.
int collectCrashedFrames(const RurereCrash_MonitorContext* crash) {
  const RurereCrashMachineContext* context = crash->offendingMachineContext;
  if (context == nullptr) return 0;
  RurereCrashStackCursor ownCursor;
  RurereCrashStackCursor* cursor = threadCursor(crash, context, &ownCursor);
  int count = 0;
  while (count < RurereCrashLoaderImagesScratch::kMaxFrames && cursor->advanceCursor(cursor)) {
    // The marker is a placeholder in the walk and not an address in any image. Skipping it before
    // the count goes up keeps its slot free for a real frame.
    if (cursor->stackEntry.address == RURERECRASH_ASYNC_MARKER_ADDRESS) continue;
    g_crashedFrames[count++] = frameLookupAddress(cursor->stackEntry);
  }
  return count;
}

void writeBinaryImages(const RurereCrashReportWriter* writer, const char* key,
                       const RurereCrash_MonitorContext* crash) {
  // The walk is finished before the array is opened, so the images can be chosen with the crashed
  // frames already known.
  const int frameCount = collectCrashedFrames(crash);
  writer->beginArray(writer, key);
  // What is loaded now, not what the image cache saw when it last looked:
  // a library loaded since is missing from the cache, one rebuilt and
  // loaded again in its place is there as the old build. The images of the
  // crashing thread's frames are listed however long the list grows.
  const bool whole =
      loader_images_iterate(&g_imagesScratch, g_crashedFrames, frameCount, writeBinaryImage,
                            const_cast<RurereCrashReportWriter*>(writer));
  writer->endContainer(writer);
  // Beside the list, as a list carries no fields: whether images were left
  // out of it.
  writer->addBooleanElement(writer, "binary_images_truncated", !whole);
}

// Writes an empty object unless a deallocated exception was recorded, which its non-zero address
// shows.
void writeProcessState(const RurereCrashReportWriter* writer, const char* key,
                       const RurereCrash_MonitorContext* context) {
  writer->beginObject(writer, key);
  if (context->ZombieException.address != 0) {
    writer->beginObject(writer, "last_dealloced_nsexception");
    writer->addUIntegerElement(writer, "address", context->ZombieException.address);
    writer->addStringElement(writer, "name", context->ZombieException.name);
    writer->addStringElement(writer, "reason", context->ZombieException.reason);
    std::uint64_t referenced = 0;
    const char* reason = context->ZombieException.reason;
    // When the reason text contains an address in hex, the memory at that address is described as
    // well. The exception may have no reason, so the pointer is tested before its length is taken.
    if (reason != nullptr &&
        string_extract_hex_value(reason, static_cast<int>(std::strlen(reason)), &referenced)) {
      int limit = kDefaultMemorySearchDepth;
      writeMemoryContents(writer, "referenced_object", referenced, &limit);
    }
    writer->endContainer(writer);
  }
  writer->endContainer(writer);
}

// Copies the facts already gathered in the context; nothing is looked up at this point. The memory
// figures and the application's running statistics follow as nested objects, each closed before
// the next begins.
void writeSystemInfo(const RurereCrashReportWriter* writer, const char* key,
                     const RurereCrash_MonitorContext* context) {
  const auto& s = context->System;
  writer->beginObject(writer, key);
  writer->addStringElement(writer, "system_name", s.systemName);
  writer->addStringElement(writer, "system_version", s.systemVersion);
  // A fact the machine lacks (no DMI data, no device tree) is left out.
  if (s.machine != nullptr) writer->addStringElement(writer, "machine", s.machine);
  writer->addStringElement(writer, "model", s.model);
  writer->addStringElement(writer, "kernel_version", s.kernelVersion);
  writer->addStringElement(writer, "os_version", s.osVersion);
  writer->addBooleanElement(writer, "jailbroken", s.isJailbroken);
  writer->addStringElement(writer, "app_start_time", s.appStartTime);
  writer->addStringElement(writer, "CFBundleExecutablePath", s.executablePath);
  writer->addStringElement(writer, "CFBundleExecutable", s.executableName);
  writer->addStringElement(writer, "CFBundleIdentifier", s.bundleID);
  writer->addStringElement(writer, "CFBundleName", s.bundleName);
  writer->addStringElement(writer, "CFBundleVersion", s.bundleVersion);
  writer->addStringElement(writer, "CFBundleShortVersionString", s.bundleShortVersion);
  writer->addStringElement(writer, "app_uuid", s.appID);
  writer->addStringElement(writer, "cpu_arch", s.cpuArchitecture);
  writer->addIntegerElement(writer, "cpu_type", s.cpuType);
  writer->addIntegerElement(writer, "cpu_subtype", s.cpuSubType);
  writer->addIntegerElement(writer, "binary_cpu_type", s.binaryCPUType);
  writer->addIntegerElement(writer, "binary_cpu_subtype", s.binaryCPUSubType);
  writer->addStringElement(writer, "process_name", s.processName);
  writer->addIntegerElement(writer, "process_id", s.processID);
  writer->addIntegerElement(writer, "parent_process_id", s.parentProcessID);
  writer->addStringElement(writer, "device_app_hash", s.deviceAppHash);
  writer->addStringElement(writer, "build_type", s.buildType);
  writer->beginObject(writer, "memory");
  writer->addUIntegerElement(writer, "size", s.memorySize);
  writer->addUIntegerElement(writer, "usable", s.usableMemory);
  writer->addUIntegerElement(writer, "free", s.freeMemory);
  writer->endContainer(writer);
  const auto& a = context->AppState;
  writer->beginObject(writer, "application_stats");
  writer->addBooleanElement(writer, "application_active", a.applicationIsActive);
  writer->addBooleanElement(writer, "application_in_foreground", a.applicationIsInForeground);
  writer->addIntegerElement(writer, "launches_since_last_crash", a.launchesSinceLastCrash);
  writer->addIntegerElement(writer, "sessions_since_last_crash", a.sessionsSinceLastCrash);
  writer->addFloatingPointElement(writer, "active_time_since_last_crash",
                                  a.activeDurationSinceLastCrash);
  writer->addFloatingPointElement(writer, "background_time_since_last_crash",
                                  a.backgroundDurationSinceLastCrash);
  writer->addIntegerElement(writer, "sessions_since_launch", a.sessionsSinceLaunch);
  writer->addFloatingPointElement(writer, "active_time_since_launch", a.activeDurationSinceLaunch);
  writer->addFloatingPointElement(writer, "background_time_since_launch",
                                  a.backgroundDurationSinceLaunch);
  writer->endContainer(writer);
  writer->endContainer(writer);
}

// Describes the cause of the crash: the "mach" and "signal" objects are written for every type of
// crash, then the address and the reason, then a type with the details that belong to it.
void writeError(const RurereCrashReportWriter* writer, const char* key,
                const RurereCrash_MonitorContext* crash) {
  writer->beginObject(writer, key);

  writer->beginObject(writer, "mach");
  // Goes through 32 bits first, so that a negative value does not spread its sign over the upper
  // half of the 64-bit field.
  writer->addUIntegerElement(writer, "exception", static_cast<std::uint32_t>(crash->mach.type));
  if (const char* name = mach_exception_name(crash->mach.type)) {
    writer->addStringElement(writer, "exception_name", name);
  }
  // Keeps the low 32 bits for the same reason: a code of -1 is written as 4294967295 and not as
  // 18446744073709551615. The name is looked up from this reduced value, and a code of 0 gets
  // none.
  const std::uint64_t code = static_cast<std::uint64_t>(crash->mach.code) & 0xFFFFFFFFu;
  writer->addUIntegerElement(writer, "code", code);
  if (code != 0) {
    if (const char* codeName = kernel_return_code_name(static_cast<std::int64_t>(code))) {
      writer->addStringElement(writer, "code_name", codeName);
    }
  }
  writer->addUIntegerElement(writer, "subcode", static_cast<std::uint64_t>(crash->mach.subcode));
  writer->endContainer(writer);

  writer->beginObject(writer, "signal");
  writer->addUIntegerElement(writer, "signal", static_cast<std::uint32_t>(crash->signal.signum));
  if (const char* name = signal_name(crash->signal.signum)) {
    writer->addStringElement(writer, "name", name);
  }
  // Signal codes can be negative on Linux: SI_TKILL, which is -6, appears here as 4294967290. The
  // name lookup below is given the code as it was recorded, with its sign.
  writer->addUIntegerElement(writer, "code", static_cast<std::uint32_t>(crash->signal.sigcode));
  if (const char* codeName = signal_code_name(crash->signal.signum, crash->signal.sigcode)) {
    writer->addStringElement(writer, "code_name", codeName);
  }
  writer->endContainer(writer);

  writer->addUIntegerElement(writer, "address", crash->faultAddress);
  if (crash->crashReason != nullptr) {
    writer->addStringElement(writer, "reason", crash->crashReason);
  }

  switch (crash->crashType) {
    case RurereCrashMonitorTypeMachException:
      writer->addStringElement(writer, "type", "mach");
      break;
    case RurereCrashMonitorTypeSignal:
      writer->addStringElement(writer, "type", "signal");
      break;
    case RurereCrashMonitorTypeCPPException:
      writer->addStringElement(writer, "type", "cpp_exception");
      writer->beginObject(writer, "cpp_exception");
      writer->addStringElement(writer, "name", crash->CPPException.name);
      writer->endContainer(writer);
      break;
    case RurereCrashMonitorTypeNSException:
      writer->addStringElement(writer, "type", "nsexception");
      writer->beginObject(writer, "nsexception");
      writer->addStringElement(writer, "name", crash->NSException.name);
      writer->addStringElement(writer, "userInfo", crash->NSException.userInfo);
      // The reason was already written one level up if there was one; it is repeated here so that
      // the exception's object is complete by itself.
      if (crash->crashReason != nullptr) {
        writer->addStringElement(writer, "reason", crash->crashReason);
      }
      writer->endContainer(writer);
      break;
    // These two gather facts for other reports and do not raise crashes themselves. If one arrives
    // as the cause all the same, the log notes it and the error is written without a type, as it
    // is for types not named in this switch.
    case RurereCrashMonitorTypeSystem:
    case RurereCrashMonitorTypeApplicationState:
      RURERECRASH_LOG_ERROR("Crash monitor type 0x%x shouldn't be able to cause events!",
                            crash->crashType);
      break;
    default:
      break;
  }
  writer->endContainer(writer);
}

// Walks the cursor to its end and writes one object per frame. Names come from the image cache
// first and from the loader's list second; a frame neither of them knows still gets its
// instruction address. The cursor must be fresh or reset, because the walk uses it up.
void writeBacktrace(const RurereCrashReportWriter* writer, const char* key,
                    RurereCrashStackCursor* cursor) {
  writer->beginObject(writer, key);
  writer->beginArray(writer, "contents");
  // The names the cursor's symbolication points at are written before the
  // section ends.
  const BinaryImageCacheReadScope section;
  RurereCrashLoaderImageName listed;
  while (cursor->advanceCursor(cursor)) {
    writer->beginObject(writer, nullptr);
    if (cursor->symbolicate(cursor)) {
      if (cursor->stackEntry.imageName != nullptr) {
        writer->addStringElement(writer, "object_name",
                                 rurerecrashfu_lastPathEntry(cursor->stackEntry.imageName));
      }
      writer->addUIntegerElement(writer, "object_addr", cursor->stackEntry.imageAddress);
      if (cursor->stackEntry.symbolName != nullptr) {
        writer->addStringElement(writer, "symbol_name", cursor->stackEntry.symbolName);
      }
      writer->addUIntegerElement(writer, "symbol_addr", cursor->stackEntry.symbolAddress);
    } else if (loader_images_name(&g_imagesScratch, frameLookupAddress(cursor->stackEntry),
                                  &listed)) {
      // An image the cache never saw, listed from the loader's chain.
      writer->addStringElement(writer, "object_name",
                               rurerecrashfu_lastPathEntry(listed.imageName));
      writer->addUIntegerElement(writer, "object_addr", listed.imageBase);
      if (listed.symbolName != nullptr) {
        writer->addStringElement(writer, "symbol_name", listed.symbolName);
      }
      writer->addUIntegerElement(writer, "symbol_addr", listed.symbolAddress);
    }
    // The address as the walk found it, without the step back that the image lookup makes for
    // return addresses.
    writer->addUIntegerElement(writer, "instruction_addr", cursor->stackEntry.address);
    writer->endContainer(writer);
  }
  writer->endContainer(writer);
  writer->addIntegerElement(writer, "skipped", 0);
  writer->endContainer(writer);
}

// Returns the processor's name for a register, or one made from its index, such as "r7" for index
// 7. A made name lives in the caller's buffer, which needs room for 30 bytes, and is overwritten
// by the next such call, so it has to be used at once.
const char* registerName(int index, bool exception, char* buffer30) {
  const char* name =
      exception ? rurerecrashcpu_exceptionRegisterName(index) : rurerecrashcpu_registerName(index);
  if (name != nullptr) return name;
  rurerecrash_format(buffer30, 30, "r%d", index);
  return buffer30;
}

void writeRegisters(const RurereCrashReportWriter* writer, const char* key,
                    const RurereCrashMachineContext* machineContext) {
  writer->beginObject(writer, key);
  char nameBuffer[30];
  writer->beginObject(writer, "basic");
  for (int index = 0; index < rurerecrashcpu_numRegisters(); ++index) {
    writer->addUIntegerElement(writer, registerName(index, false, nameBuffer),
                               rurerecrashcpu_registerValue(machineContext, index));
  }
  writer->endContainer(writer);
  // The exception registers say something about a fault alone, so they are left out for contexts
  // that do not hold them.
  if (has_valid_exception_registers(machineContext)) {
    writer->beginObject(writer, "exception");
    for (int index = 0; index < rurerecrashcpu_numExceptionRegisters(); ++index) {
      writer->addUIntegerElement(writer, registerName(index, true, nameBuffer),
                                 rurerecrashcpu_exceptionRegisterValue(machineContext, index));
    }
    writer->endContainer(writer);
  }
  writer->endContainer(writer);
}

// Dumps the raw memory around the stack pointer, or writes nothing at all when the pointer is
// zero. The bounds are written before the copy is tried, so the report shows which range was
// wanted even when it could not be read.
void writeStackContents(const RurereCrashReportWriter* writer, const char* key,
                        const RurereCrashMachineContext* machineContext, bool isStackOverflow) {
  const std::uintptr_t sp = rurerecrashcpu_stackPointer(machineContext);
  if (sp == 0) return;
  const int direction = rurerecrashcpu_stackGrowDirection();
  const std::uintptr_t first =
      sp - static_cast<std::uintptr_t>(direction * kStackContentsPushedDistance * 8);
  const std::uintptr_t last =
      sp + static_cast<std::uintptr_t>(direction * kStackContentsPoppedDistance * 8);
  // Growth decides which end is lower, so the two are put in order here. In the example the dump
  // runs from 0x6FB0 up to, but not including, 0x70A0, which is 240 bytes and the exact size of
  // the buffer below.
  const std::uintptr_t low = first < last ? first : last;
  const std::uintptr_t high = first < last ? last : first;
  writer->beginObject(writer, key);
  writer->addStringElement(writer, "grow_direction", direction > 0 ? "+" : "-");
  writer->addUIntegerElement(writer, "dump_start", low);
  writer->addUIntegerElement(writer, "dump_end", high);
  writer->addUIntegerElement(writer, "stack_pointer", sp);
  writer->addBooleanElement(writer, "overflow", isStackOverflow);
  char contents[kStackContentsTotalDistance * 8];
  // The copy covers the whole range or counts as failed. After a stack overflow part of this range
  // can lie in the guard page, and an error text then takes the place of the contents.
  if (mem_copy_safely(reinterpret_cast<const void*>(low), contents, sizeof contents)) {
    writer->addDataElement(writer, "contents", contents, sizeof contents);
  } else {
    writer->addStringElement(writer, "error", "Stack contents not accessible");
  }
  writer->endContainer(writer);
}

// Looks for objects and strings behind the crashed thread's registers, then behind the words near
// its stack pointer. Entries are named after the register or as "stack@" with the address of the
// word, so a reader can tell where each value was found.
void writeNotableAddresses(const RurereCrashReportWriter* writer, const char* key,
                           const RurereCrashMachineContext* machineContext) {
  writer->beginObject(writer, key);
  char nameBuffer[30];
  if (can_have_cpu_state(machineContext)) {
    for (int index = 0; index < rurerecrashcpu_numRegisters(); ++index) {
      writeMemoryContentsIfNotable(writer, registerName(index, false, nameBuffer),
                                   rurerecrashcpu_registerValue(machineContext, index));
    }
  }
  const std::uintptr_t sp = rurerecrashcpu_stackPointer(machineContext);
  if (sp != 0) {
    // Begins 80 bytes below the stack pointer and covers 30 words: word 0 is at sp - 80, word 10
    // at sp itself and word 29 at sp + 152.
    const std::uintptr_t low = sp - kStackContentsPoppedDistance * 8;
    for (int word = 0; word < kStackContentsTotalDistance; ++word) {
      const std::uintptr_t address = low + static_cast<std::uintptr_t>(word) * 8;
      std::uintptr_t value = 0;
      // Each word is copied by itself, so an unreadable one is passed over and the rest of the
      // range is still examined.
      if (!mem_copy_safely(reinterpret_cast<const void*>(address), &value, sizeof value)) continue;
      char name[40];
      rurerecrash_format(name, sizeof name, "stack@%p", reinterpret_cast<void*>(address));
      writeMemoryContentsIfNotable(writer, name, value);
    }
  }
  writer->endContainer(writer);
}

// Writes one thread: backtrace, registers, index, names and flags, and for the crashed thread its
// stack as well. The key is null for an element of the "threads" array and a name when the thread
// is written by itself. The writing thread is passed in so that the thread doing the work can be
// marked.
void writeThread(const RurereCrashReportWriter* writer, const char* key,
                 const RurereCrash_MonitorContext* crash,
                 const RurereCrashMachineContext* machineContext, int threadIndex,
                 bool shouldWriteNotableAddresses, rurerecrash_thread_t writingThread) {
  // Taken from the context and not from a comparison of thread IDs, so a context has to be filled
  // with the right crashed flag before it comes here.
  const bool isCrashedThread = is_crashed_context(machineContext);
  const rurerecrash_thread_t thread = machineContext->thisThread;
  RurereCrashStackCursor ownCursor;
  RurereCrashStackCursor* cursor = threadCursor(crash, machineContext, &ownCursor);

  writer->beginObject(writer, key);
  writeBacktrace(writer, "backtrace", cursor);
  // A thread that never parked (it blocks the suspension signal, or is one
  // of the recorder's own) has a record of zeros: no registers to show.
  if (can_have_cpu_state(machineContext) &&
      rurerecrashcpu_instructionAddress(machineContext) != 0) {
    writeRegisters(writer, "registers", machineContext);
  }
  writer->addIntegerElement(writer, "index", threadIndex);
  // A thread is named as it was called at the crash. The cached list can be
  // a minute old, and a thread may have renamed itself since: a stopped
  // thread's own reading as it parked comes first, and the crashed and the
  // writing thread, which never park, are read live. The list serves the
  // threads that could not stop: they are still running and may be
  // renaming themselves or ending while the report is written, so the
  // live read is their last resort.
  const bool neverParks = isCrashedThread || thread == writingThread;
  char ownName[32];
  const char* name = nullptr;
  // The order follows from the note above: the name saved as the thread parked, a live read for
  // the two kinds that do not park, the cached list, and last a live read for the others. A thread
  // without a name from any of these gets no "name" field.
  if (rurerecrashmc_suspended_thread_name(thread, ownName, sizeof ownName) ||
      (neverParks && mach_thread_name(thread, ownName, sizeof ownName))) {
    name = ownName;
  } else if (const char* cached = rurerecrashccd_getThreadName(thread)) {
    name = cached;
  } else if (!neverParks && mach_thread_name(thread, ownName, sizeof ownName)) {
    name = ownName;
  }
  if (name != nullptr) writer->addStringElement(writer, "name", name);
  if (const char* queue = rurerecrashccd_getQueueName(thread)) {
    writer->addStringElement(writer, "dispatch_queue", queue);
  }
  writer->addBooleanElement(writer, "crashed", isCrashedThread);
  // Left running: it blocks the signal that stops threads, so its stack is
  // not in the report.
  if (!neverParks && rurerecrashmc_thread_blocks_suspension(thread)) {
    writer->addBooleanElement(writer, "blocks_suspension", true);
  }
  writer->addBooleanElement(writer, "current_thread", thread == writingThread);
  if (isCrashedThread) {
    // The machine context's own check walks deeper than any report cursor,
    // and a walk that ends early on a frame without a frame pointer is no
    // overflow.
    writeStackContents(writer, "stack", machineContext, machineContext->isStackOverflow);
    if (shouldWriteNotableAddresses) {
      writeNotableAddresses(writer, "notable_addresses", machineContext);
    }
  }
  writer->endContainer(writer);
}

// Writes the threads in the order of the context's own list, which also gives them their index.
// The crash must have a machine context, as it is used without a test; the caller makes sure of
// that.
void writeAllThreads(const RurereCrashReportWriter* writer, const char* key,
                     const RurereCrash_MonitorContext* crash, bool writeNotableAddresses) {
  const RurereCrashMachineContext* context = crash->offendingMachineContext;
  const rurerecrash_thread_t offendingThread = context->thisThread;
  const rurerecrash_thread_t self = current_mach_thread();
  writer->beginArray(writer, key);
  const int threadCount = rurerecrashmc_thread_count(context);
  for (int index = 0; index < threadCount; ++index) {
    const rurerecrash_thread_t thread = rurerecrashmc_thread_at_index(context, index);
    if (thread == offendingThread) {
      // The crashed thread is written from the context captured at the crash. Filling a new one
      // here would describe the thread as it is now, perhaps inside the crash handler, and lose
      // the registers of the fault.
      writeThread(writer, nullptr, crash, context, index, writeNotableAddresses, self);
    } else {
      RurereCrashMachineContext machineContext;
      // One context is filled per thread and dropped after it is written, so the memory needed
      // does not grow with the number of threads. The false marks the thread as not crashed, which
      // also keeps its stack dump out.
      rurerecrashmc_fill_context_for_thread_seen_from(thread, self, &machineContext, false);
      writeThread(writer, nullptr, crash, &machineContext, index, false, self);
    }
  }
  writer->endContainer(writer);
}

// Adds the scope that was kept ready as JSON text, so nothing has to be serialised during the
// crash. A field without a value is left out, and the object is written even when it stays empty.
void writeScope(const RurereCrashReportWriter* writer, const char* key) {
  const ScopeSyncState& state = scope_sync_get_state();
  writer->beginObject(writer, key);
  const struct {
    const char* name;
    const std::atomic<char*>* text;
  } fields[] = {{"user", &state.user},
                {"dist", &state.dist},
                {"context", &state.context},
                {"environment", &state.environment},
                {"tags", &state.tags},
                {"extra", &state.extras},
                {"fingerprint", &state.fingerprint},
                {"level", &state.level}};
  for (const auto& field : fields) {
    // Loaded once into a local, so the pointer that was tested is the pointer that is written,
    // even if the field is replaced in between.
    if (const char* text = field.text->load())
      writer->addJSONElement(writer, field.name, text, true);
  }
  const std::int64_t maxCrumbs = state.maxCrumbs.load();
  std::atomic<char*>* crumbs = state.breadcrumbs.load();
  // The size must be above zero before it is used as a divisor further down; without a ring there
  // are no breadcrumbs to write.
  if (crumbs != nullptr && maxCrumbs > 0) {
    bool any = false;
    // A first pass over the slots, ended by the first one in use, so that a ring with nothing in
    // it adds no empty array.
    for (std::int64_t index = 0; index < maxCrumbs && !any; ++index) {
      any = crumbs[index].load() != nullptr;
    }
    if (any) {
      // The counter is reduced to a slot of the ring, and the walk goes once round from there.
      // With 100 slots and a counter of 103 the order is 3 to 99, then 0 to 2. Slots not yet
      // filled are skipped.
      const std::int64_t start = state.currentCrumb.load() % maxCrumbs;
      writer->beginArray(writer, "breadcrumbs");
      for (std::int64_t offset = 0; offset < maxCrumbs; ++offset) {
        if (const char* crumb = crumbs[(start + offset) % maxCrumbs].load()) {
          writer->addJSONElement(writer, nullptr, crumb, true);
        }
      }
      writer->endContainer(writer);
    }
  }
  writer->endContainer(writer);
}

// Adds the lines of the console log when the crash names one, and otherwise an empty object.
void writeDebugInfo(const RurereCrashReportWriter* writer, const char* key,
                    const RurereCrash_MonitorContext* crash) {
  writer->beginObject(writer, key);
  if (crash->consoleLogPath != nullptr) {
    writer->addTextFileLinesElement(writer, "console_log", crash->consoleLogPath);
  }
  writer->endContainer(writer);
}

}  // namespace

// Writes the full report and returns false just when the file could not be opened. Errors in a
// later section do not change the result; the sections after it are still attempted.
bool rurerecrashreport_write_standard_report(const RurereCrash_MonitorContext* monitorContext,
                                             const char* path) {
  RurereCrashBufferedWriter bufferedWriter;
  if (!rurerecrashfu_openBufferedWriter(&bufferedWriter, path, g_standardWriteBuffer,
                                        sizeof g_standardWriteBuffer)) {
    return false;
  }
  // Comes after the open, so the early return has nothing to undo. From here to the unfreeze at
  // the end there is no other way out, which keeps the two calls paired; the cached thread and
  // queue names are used between them.
  rurerecrashccd_freeze();
  RurereCrashJSONEncodeContext jsonContext;
  RurereCrashReportWriter concreteWriter;
  const RurereCrashReportWriter* writer = &concreteWriter;
  prepareReportWriter(&concreteWriter, &jsonContext);
  json_begin_encode(&jsonContext, true, addJSONData, &bufferedWriter);
  writer->beginObject(writer, nullptr);

  writeReportInfo(writer, "report", "standard", monitorContext->eventID,
                  processName(monitorContext));
  // What the encoder has produced so far goes to the file before the next section touches less
  // certain memory. If that section faults, these bytes are already there for the minimal report
  // to embed.
  rurerecrashfu_flushBufferedWriter(&bufferedWriter);
  writeBinaryImages(writer, "binary_images", monitorContext);
  rurerecrashfu_flushBufferedWriter(&bufferedWriter);
  writeProcessState(writer, "process", monitorContext);
  rurerecrashfu_flushBufferedWriter(&bufferedWriter);
  writeSystemInfo(writer, "system", monitorContext);
  rurerecrashfu_flushBufferedWriter(&bufferedWriter);

  // The error is written and flushed ahead of the threads: it is short and holds the cause, while
  // the threads need stack walks through memory that may be damaged.
  writer->beginObject(writer, "crash");
  writeError(writer, "error", monitorContext);
  rurerecrashfu_flushBufferedWriter(&bufferedWriter);
  // A crash without a machine context has no thread list to go through, so its report has an error
  // but no "threads" array.
  if (monitorContext->offendingMachineContext != nullptr) {
    writeAllThreads(writer, "threads", monitorContext, g_introspectMemory.load());
    rurerecrashfu_flushBufferedWriter(&bufferedWriter);
  }
  writer->endContainer(writer);

  writeScope(writer, "rurere_sdk_scope");
  rurerecrashfu_flushBufferedWriter(&bufferedWriter);

  if (const char* userInfo = g_userInfoJSON.load()) {
    writer->addJSONElement(writer, "user", userInfo, true);
  } else {
    // Without user data an empty object is written, so "user" is present in every finished report.
    writer->beginObject(writer, "user");
    writer->endContainer(writer);
  }
  rurerecrashfu_flushBufferedWriter(&bufferedWriter);

  writeDebugInfo(writer, "debug", monitorContext);

  // The root object is still open here and is left to this call. It has to run before the writer
  // is closed, because whatever it still puts out passes through the same buffer.
  json_end_encode(&jsonContext);
  rurerecrashfu_closeBufferedWriter(&bufferedWriter);
  rurerecrashccd_unfreeze();
  return true;
}

// Writes the report for a crash that happened while another report was being written. The
// unfinished file is moved aside, embedded in a new file at the original path and then deleted;
// the header, the error and the crashed thread alone follow it.
void rurerecrashreport_writeRecrashReport(const RurereCrash_MonitorContext* monitorContext,
                                          const char* path) {
  char tempPath[500];
  // Copies up to 490 characters and sets the terminator itself, as strncpy leaves it out when the
  // source is too long. With ".old" appended the longest result is 494 characters and a
  // terminator, which fits the 500 bytes.
  std::strncpy(tempPath, path, 490);
  tempPath[490] = '\0';
  const std::size_t length = std::strlen(tempPath);
  // The last five characters, the length of ".json", make way for ".old": "a-report.json" becomes
  // "a-report.old". A shorter path has nothing to cut off, so the ending is appended and the index
  // cannot go below zero.
  if (length >= 5) {
    std::strcpy(tempPath + length - 5, ".old");
  } else {
    std::strcat(tempPath, ".old");
  }
  // The move frees the path, so that the new report has the name the rest of the program expects,
  // while the old contents stay readable under the other one.
  if (::rename(path, tempPath) < 0) {
    RURERECRASH_LOG_ERROR("Could not rename %s to %s: %s", path, tempPath,
                          rurerecrash_strerror(errno));
  }
  RurereCrashBufferedWriter bufferedWriter;
  if (!rurerecrashfu_openBufferedWriter(&bufferedWriter, path, g_recrashWriteBuffer,
                                        sizeof g_recrashWriteBuffer)) {
    return;
  }
  rurerecrashccd_freeze();
  RurereCrashJSONEncodeContext jsonContext;
  RurereCrashReportWriter concreteWriter;
  const RurereCrashReportWriter* writer = &concreteWriter;
  prepareReportWriter(&concreteWriter, &jsonContext);
  json_begin_encode(&jsonContext, true, addJSONData, &bufferedWriter);
  writer->beginObject(writer, nullptr);

  // Comes first in the file, ahead of the new report's own header, so the data from the first
  // crash is saved before anything else is tried.
  writer->addJSONFileElement(writer, "recrash_report", tempPath, true);
  rurerecrashfu_flushBufferedWriter(&bufferedWriter);
  // The old file goes away after the flush that follows its embedding. Should a fault stop the
  // copying, it is still on the disk.
  if (::unlink(tempPath) < 0) {
    RURERECRASH_LOG_ERROR("Could not remove %s: %s", tempPath, rurerecrash_strerror(errno));
  }
  writeReportInfo(writer, "report", "minimal", monitorContext->eventID,
                  processName(monitorContext));
  rurerecrashfu_flushBufferedWriter(&bufferedWriter);

  writer->beginObject(writer, "crash");
  writeError(writer, "error", monitorContext);
  rurerecrashfu_flushBufferedWriter(&bufferedWriter);
  if (const RurereCrashMachineContext* context = monitorContext->offendingMachineContext) {
    const int index = rurerecrashmc_index_of_thread(context, context->thisThread);
    // One thread is written instead of all, and the false leaves out the notable addresses, so
    // this report does not follow stray pointers again. The index is looked up in the context's
    // list, so it matches the thread's place in a standard report.
    writeThread(writer, "crashed_thread", monitorContext, context, index, false,
                current_mach_thread());
    rurerecrashfu_flushBufferedWriter(&bufferedWriter);
  }
  writer->endContainer(writer);

  json_end_encode(&jsonContext);
  rurerecrashfu_closeBufferedWriter(&bufferedWriter);
  rurerecrashccd_unfreeze();
}

// Replaces the user data with a private copy, so the caller may free its text on return; null
// clears it. The lock keeps setters apart, while the report writer takes no lock and just loads
// the pointer, since a stopped thread might be holding the mutex.
void rurerecrashreport_set_user_info_json(const char* userInfoJSON) {
  const std::lock_guard lock(g_userInfoMutex);
  char* copy = nullptr;
  if (userInfoJSON != nullptr) {
    const std::size_t length = std::strlen(userInfoJSON);
    // One byte more than the length, so that the terminator is copied along with the text. The
    // copy is complete before it is published by the exchange below.
    auto owned = std::make_unique<char[]>(length + 1);
    std::memcpy(owned.get(), userInfoJSON, length + 1);
    copy = owned.release();
  }
  // The crash handler may read the old text until the exchange; it is freed
  // only afterwards.
  std::unique_ptr<char[]> old(g_userInfoJSON.exchange(copy));
}

void rurerecrashreport_set_introspect_memory(bool shouldIntrospectMemory) {
  g_introspectMemory = shouldIntrospectMemory;
}

void rurerecrashreport_setDoNotIntrospectClasses(const char** doNotIntrospectClasses, int length) {
  const std::lock_guard lock(g_classesMutex);
  std::vector<std::string> classes;
  for (int index = 0; doNotIntrospectClasses != nullptr && index < length; ++index) {
    if (doNotIntrospectClasses[index] != nullptr)
      classes.emplace_back(doNotIntrospectClasses[index]);
  }
  g_doNotIntrospectClasses.swap(classes);
}
