// A private temporary directory for one test or one fixture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace pexamo::test {

// A fresh directory made with mode 0700 under $TMPDIR (or /tmp), removed with
// everything in it when the object is destroyed. Movable, not copyable; the
// object itself is not synchronised, the files in it are the caller's business.
// Only the process that made it removes it, never a forked copy of that process.
// When that process ends without running the destructor (a crash, _exit, a
// kill at a test timeout), a small helper process removes the directory.
class TempDir final {
 public:
  // `prefix` becomes the start of the directory's name. Throws
  // std::system_error when the directory cannot be made.
  explicit TempDir(std::string_view prefix = "pexamo-tmp");
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }
  // Writes a file below the directory (making parent folders) and returns its path.
  std::filesystem::path writeFile(const std::filesystem::path& relative,
                                  std::string_view contents) const;

 private:
  void remove() noexcept;
  std::filesystem::path path_;
  int owner_ = -1;    // the pid of the process that made it
  int remover_ = -1;  // write end of the pipe whose end makes the helper remove it
};

// Reads a whole file; throws std::system_error when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Writes a whole file (mode 0600 when it is created) through a temporary file
// and a rename, so a reader never sees half of it; throws std::system_error.
void writeFile(const std::filesystem::path& path, std::string_view contents);

// `size` pseudo-random bytes, the same for the same seed on every run and
// machine, so that a test can compare a download with what it expects.
std::string deterministicBytes(std::size_t size, std::uint64_t seed = 0);

}  // namespace pexamo::test
