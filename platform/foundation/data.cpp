/*
 * Gives a byte buffer file reads and writes that go through the class registry. The public calls
 * do no I/O themselves: they send a named method to the object, and the implementations registered
 * here call readFile() or writeFile(). The class is registered when the first Data is constructed
 * or dataClass() is first called. Two of the readers send on to
 * "initWithContentsOfFile:options:error:", so file reads come together in that one method.
 */
#include "platform/foundation/data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>

#include "platform/system/file_io.h"

namespace platform {

namespace {

using runtime::Implementation;
using runtime::Object;

// Call it right after the failure, before anything else can change errno. An errno of 0 becomes
// EIO, because a code of 0 would read as success.
std::error_code lastError() {
  return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

// A null `error` means that the caller does not want the reason.
void setError(std::error_code* error, std::error_code code) {
  if (error) *error = code;
}

// The old bytes go before the read starts, so a failed read leaves the object empty and not with
// stale content. A file read as empty text still counts as success.
bool readFile(Data& data, const std::string& path, std::error_code* error) {
  data.mutableBytes().clear();
  const auto text = system::readWholeFile(path, std::numeric_limits<std::size_t>::max(), error);
  if (!text) return false;
  data.mutableBytes().assign(text->begin(), text->end());
  return true;
}

// With kWritingAtomic the work goes to system::writeFileAtomically(). Otherwise the file is
// truncated on opening, so a failure half way leaves it with its old content gone and the new
// content incomplete.
bool writeFile(const Data& data, const std::string& path, unsigned options,
               std::error_code* error) {
  const std::string_view bytes(reinterpret_cast<const char*>(data.bytes().data()),
                               data.bytes().size());
  // 0666 for a new file: the host's umask decides who else may read it.
  if ((options & Data::kWritingAtomic) != 0) {
    return system::writeFileAtomically(path, bytes, 0666, error, system::Durability::unsynced);
  }
  // O_CLOEXEC keeps the descriptor out of a program that another thread may exec meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    setError(error, lastError());
    return false;
  }
  const bool ok = system::writeAll(fd, bytes);
  // Saved before close(), which may overwrite errno.
  const std::error_code writeError = ok ? std::error_code() : lastError();
  // Closed even after a failed write, or the descriptor would leak. A failing close() also fails
  // the write, since some file systems report a delayed write error only here.
  const bool closed = ::close(fd) == 0;
  if (!ok || !closed) {
    // The write's own error wins over that of close(), as it came first.
    setError(error, ok ? lastError() : writeError);
    return false;
  }
  return true;
}

constexpr std::string_view kFileScheme = "file://";

// Each implementation casts its receiver to Data without a check, so these methods may be sent
// only to Data objects. The names and argument types given here are the ones that the send calls
// in this file repeat; change both sides together.
runtime::Class& registerDataClass() {
  runtime::Class& cls = runtime::registerClass("Data");
  cls.addMethod(
      "writeToFile:atomically:",
      Implementation::make<bool, std::string, bool>(std::function<bool(Object&, std::string, bool)>(
          [](Object& self, std::string path, bool atomically) {
            // The flag becomes an option bit, so both write methods share writeFile(); this one
            // has no way to report the reason for a failure.
            return writeFile(static_cast<Data&>(self), path, atomically ? Data::kWritingAtomic : 0,
                             nullptr);
          })));
  cls.addMethod(
      "writeToFile:options:error:",
      Implementation::make<bool, std::string, unsigned, std::error_code*>(
          std::function<bool(Object&, std::string, unsigned, std::error_code*)>(
              [](Object& self, std::string path, unsigned options, std::error_code* error) {
                return writeFile(static_cast<Data&>(self), path, options, error);
              })));
  cls.addMethod("initWithContentsOfFile:options:error:",
                Implementation::make<bool, std::string, unsigned, std::error_code*>(
                    std::function<bool(Object&, std::string, unsigned, std::error_code*)>(
                        [](Object& self, std::string path, unsigned, std::error_code* error) {
                          // The options are accepted but have no effect on reading.
                          return readFile(static_cast<Data&>(self), path, error);
                        })));
  cls.addMethod("initWithContentsOfFile:",
                Implementation::make<bool, std::string>(
                    std::function<bool(Object&, std::string)>([](Object& self, std::string path) {
                      // Sent through the registry and not passed straight to readFile(), so that
                      // whatever is installed for the longer method sees these reads too.
                      return runtime::send<bool, std::string, unsigned, std::error_code*>(
                          self, "initWithContentsOfFile:options:error:", std::move(path), 0u,
                          nullptr);
                    })));
  cls.addMethod(
      "initWithContentsOfURL:options:error:",
      Implementation::make<bool, std::string, unsigned, std::error_code*>(
          std::function<bool(Object&, std::string, unsigned, std::error_code*)>(
              [](Object& self, std::string url, unsigned options, std::error_code* error) {
                // rfind() from position 0 can match only at the start, so this is a prefix test,
                // and a case-sensitive one.
                if (url.rfind(kFileScheme, 0) != 0) {
                  // Only local files are read; remote loading is the URL
                  // session's business.
                  static_cast<Data&>(self).mutableBytes().clear();
                  setError(error, std::make_error_code(std::errc::protocol_not_supported));
                  return false;
                }
                return runtime::send<bool, std::string, unsigned, std::error_code*>(
                    self, "initWithContentsOfFile:options:error:", url.substr(kFileScheme.size()),
                    options, error);
              })));
  return cls;
}

}  // namespace

// The static local makes registration happen once, even when several threads create their first
// Data together.
runtime::Class& Data::dataClass() {
  static runtime::Class& cls = registerDataClass();
  return cls;
}

Data::Data() : runtime::Object(dataClass()) {}
Data::Data(std::vector<std::uint8_t> bytes)
    : runtime::Object(dataClass()), bytes_(std::move(bytes)) {}
// Takes the characters as they are, embedded zero bytes included, and adds no terminator.
Data::Data(const std::string& text)
    : runtime::Object(dataClass()), bytes_(text.begin(), text.end()) {}

// The object is handed out only if the method answered true, so nullptr means failure, while an
// object of length 0 stands for an empty file.
std::shared_ptr<Data> Data::dataWithContentsOfFile(const std::string& path) {
  auto data = std::make_shared<Data>();
  if (!runtime::send<bool, std::string>(*data, "initWithContentsOfFile:", path)) return nullptr;
  return data;
}

std::shared_ptr<Data> Data::dataWithContentsOfFile(const std::string& path, unsigned options,
                                                   std::error_code* error) {
  auto data = std::make_shared<Data>();
  if (!runtime::send<bool, std::string, unsigned, std::error_code*>(
          *data, "initWithContentsOfFile:options:error:", path, options, error)) {
    return nullptr;
  }
  return data;
}

// A URL without the file scheme gives nullptr, with protocol_not_supported in `error` if that is
// not null.
std::shared_ptr<Data> Data::dataWithContentsOfURL(const std::string& url, unsigned options,
                                                  std::error_code* error) {
  auto data = std::make_shared<Data>();
  if (!runtime::send<bool, std::string, unsigned, std::error_code*>(
          *data, "initWithContentsOfURL:options:error:", url, options, error)) {
    return nullptr;
  }
  return data;
}

bool Data::writeToFile(const std::string& path, bool atomically) {
  return runtime::send<bool, std::string, bool>(*this, "writeToFile:atomically:", path, atomically);
}

// In a direct write `error` is set only on failure, so judge the outcome by the returned bool.
bool Data::writeToFile(const std::string& path, unsigned options, std::error_code* error) {
  return runtime::send<bool, std::string, unsigned, std::error_code*>(
      *this, "writeToFile:options:error:", path, options, error);
}

}  // namespace platform
