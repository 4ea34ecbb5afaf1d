/*
 * Carries out file operations through POSIX calls and reports each failure as a Cocoa-style error
 * with the errno error nested inside. Moves try a rename first and fall back to a synced copy when
 * source and destination lie on different file systems. That copy is built under a temporary name
 * beside the destination, renamed into place, and only then is the source deleted. Helpers pass
 * failures on through errno, so it has to be read or saved before any cleanup call can change it.
 */
#include "platform/foundation/file_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "platform/foundation/file_descriptor.h"
#include "platform/system/private_directory.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// Tells which side of an operation failed, because the same errno maps to different codes for
// reading and writing.
enum class Access { read, write };

// ENOENT becomes readNoSuchFile for a read and noSuchFile for a write, while EEXIST, ENOSPC,
// EDQUOT and EROFS give the same code for both. An errno not listed falls back to the unknown code
// of its side.
std::int64_t cocoaCode(int err, Access access) {
  const bool reading = access == Access::read;
  switch (err) {
    case ENOENT:
      return reading ? FileErrorCode::readNoSuchFile : FileErrorCode::noSuchFile;
    case EEXIST:
      return FileErrorCode::writeFileExists;
    case EACCES:
    case EPERM:
      return reading ? FileErrorCode::readNoPermission : FileErrorCode::writeNoPermission;
    case ENOSPC:
    case EDQUOT:
      return FileErrorCode::writeOutOfSpace;
    case EROFS:
      return FileErrorCode::writeVolumeReadOnly;
    case ENAMETOOLONG:
      return reading ? FileErrorCode::readInvalidFileName : FileErrorCode::writeInvalidFileName;
    default:
      return reading ? FileErrorCode::readUnknown : FileErrorCode::writeUnknown;
  }
}

std::string quoted(const fs::path& path) {
  return "\u201C" + path.string() + "\u201D";
}

// `action` reads as "Could not <action>", e.g. "move “a” to “b”".
Error fileError(int err, const fs::path& path, Access access, const std::string& action) {
  // For ENOENT and the action "copy “/a”", the text is "Could not copy “/a”: No such file or
  // directory." The POSIX error is kept as the underlying error, so callers can still reach the
  // exact errno.
  const Error posix = Error::posix(err);
  std::string text = "Could not " + action + ": ";
  if (err == EEXIST) {
    text += "an item with the same name already exists.";
  } else {
    text += posix.localizedDescription() + ".";
  }
  Value info;
  info[ErrorKey::filePath] = path.string();
  info[ErrorKey::underlyingError] = posix;
  return Error::make(std::string(ErrorDomain::cocoa), cocoaCode(err, access), std::move(text),
                     std::move(info));
}

// Retries a system call that failed with EINTR.
template <class F>
auto retryOnEINTR(F&& f) {
  // The call must return an integer with -1 for failure, as open, read and write do. Any other
  // errno ends the loop and is left in place for the caller.
  decltype(f()) result;
  do {
    result = f();
  } while (result == -1 && errno == EINTR);
  return result;
}

// Looks at the item itself, not at what a link points to, so a dangling link still counts as
// existing. False leaves the reason in errno.
bool lstatPath(const fs::path& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0;
}

Result<void> copyRegularFile(const fs::path& from, const fs::path& to, const struct stat& st,
                             bool sync) {
  // O_NOFOLLOW makes the open fail if the path has become a symbolic link since copyTree examined
  // it.
  const FileDescriptor in(
      retryOnEINTR([&] { return ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
  if (!in) return fileError(errno, from, Access::read, "copy " + quoted(from));
  // Created private; the source's mode is applied once the data is in.
  FileDescriptor out(retryOnEINTR([&] {
    // O_EXCL refuses an existing destination, so this function never overwrites a file.
    return ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  }));
  if (!out)
    return fileError(errno, to, Access::write, "copy " + quoted(from) + " to " + quoted(to));

  const auto writeError = [&](int err) {
    return fileError(err, to, Access::write, "copy " + quoted(from) + " to " + quoted(to));
  };
  bool useCopyFileRange = true;
  std::vector<char> buffer;
  for (;;) {
    if (useCopyFileRange) {
      // Null offsets make the kernel use and advance both descriptors' own positions. If the loop
      // later switches to read and write, that copy carries on from the byte where this one
      // stopped. Each call asks for at most 1 MiB.
      const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 20, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
        useCopyFileRange = false;  // not between these file systems: plain copy
        continue;
      }
      return writeError(errno);
    }
    // The 64 KiB buffer is allocated only once the plain copy is needed.
    if (buffer.empty()) buffer.resize(1 << 16);
    const ssize_t n = retryOnEINTR([&] { return ::read(in.get(), buffer.data(), buffer.size()); });
    if (n < 0) return fileError(errno, from, Access::read, "copy " + quoted(from));
    if (n == 0) break;
    // write may accept fewer bytes than asked. If 65536 were read and 40000 written, the next
    // round writes the remaining 25536 from offset 40000.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = retryOnEINTR(
          [&] { return ::write(out.get(), buffer.data() + done, static_cast<size_t>(n - done)); });
      if (w < 0) return writeError(errno);
      done += w;
    }
  }
  // The mask drops the file type bits and keeps permissions plus set-ID and sticky bits: 0100644
  // becomes 0644.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return writeError(errno);
  // Set after the last write, because writing would update the modification time again.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) return writeError(errno);
  if (sync && retryOnEINTR([&] { return ::fsync(out.get()); }) != 0) return writeError(errno);
  // Closed explicitly because some file systems report a write error only at close, and the
  // destructor would discard it.
  if (out.close() != 0) return writeError(errno);
  return success();
}

// `sync`: every copied file is on disk before this returns.
Result<void> copyTree(const fs::path& from, const fs::path& to, bool sync = false) {
  // lstat makes a link be copied as a link, never as the file or tree it points to.
  struct stat st {};
  if (!lstatPath(from, st)) return fileError(errno, from, Access::read, "copy " + quoted(from));
  const std::string action = "copy " + quoted(from) + " to " + quoted(to);
  if (S_ISREG(st.st_mode)) return copyRegularFile(from, to, st, sync);
  if (S_ISLNK(st.st_mode)) {
    // Some file systems report size 0 for links, so PATH_MAX serves as the buffer size then.
    // readlink adds no terminator; the string is cut to the count it returns.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return fileError(errno, from, Access::read, action);
    target.resize(static_cast<std::size_t>(n));
    if (::symlink(target.c_str(), to.c_str()) != 0) {
      return fileError(errno, to, Access::write, action);
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);  // best effort
    return success();
  }
  if (S_ISDIR(st.st_mode)) {
    // Owner-only access while the tree is being filled, and always writable by the owner: a source
    // directory with mode 0555 could not receive its children if its mode were applied now.
    if (::mkdir(to.c_str(), 0700) != 0) return fileError(errno, to, Access::write, action);
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
      const Result<void> child = copyTree(it->path(), to / it->path().filename(), sync);
      // The first failing child stops the copy and what was made so far stays on disk. The callers
      // do the cleanup.
      if (child.isFailure()) return child;
    }
    // The error_code overloads end the loop on a failure instead of throwing, so it is checked
    // here to tell an error from the normal end.
    if (ec) return fileError(ec.value(), from, Access::read, action);
    // After the children, whose creation changed the directory's times.
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) {
      return fileError(errno, to, Access::write, action);
    }
    // Follows the chmod and the children; adding entries to the directory would change its
    // modification time.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) {
      return fileError(errno, to, Access::write, action);
    }
    return success();
  }
  // Reached for sockets, pipes and devices. No system call failed, so this error has no underlying
  // POSIX error.
  return Error::make(std::string(ErrorDomain::cocoa), FileErrorCode::writeUnknown,
                     "Could not " + action + ": only files, directories and links can be copied.",
                     Value::dictionary({{Value(ErrorKey::filePath), Value(from.string())}}));
}

// Removes what a failed copy left; the error of the copy is what matters.
void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Renames within one file system, failing with EEXIST when `to` exists.
int renameNoReplace(const fs::path& from, const fs::path& to) {
  // Returns 0, or -1 with errno set, like rename itself. Only EINVAL and ENOSYS lead to the
  // fallback; EXDEV and EEXIST go straight to the caller, and moveItem depends on telling them
  // apart.
  const int result = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (result == 0 || (errno != EINVAL && errno != ENOSYS)) return result;
  // The file system does not support the flag: check, then rename.
  struct stat existing {};
  if (lstatPath(to, existing)) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

// Renames within one file system over whatever `to` holds, in one step. A
// directory on either side cannot simply be renamed over: the two are
// exchanged atomically and the old item, now at `from`, is removed.
int renameReplacing(const fs::path& from, const fs::path& to) {
  // Enough for a file over a file, or a directory over an empty one. The errno values checked next
  // are those of a clash that involves a directory; others, such as EXDEV, are returned unchanged.
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  if (errno != EISDIR && errno != ENOTDIR && errno != ENOTEMPTY && errno != EEXIST) return -1;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0) return -1;
  // The new item is already at `to`, so a failure to delete the old one does not turn the result
  // into an error.
  removeQuietly(from);
  return 0;
}

// A name beside `to` that nothing uses yet, for a copy in progress.
fs::path siblingTemporaryPath(const fs::path& to) {
  static std::atomic<unsigned> counter{0};
  for (;;) {
    // For /data/a.txt, process 42 and counter 0 this gives /data/.a.txt.42.0.moving. Staying in
    // the same directory keeps the final rename within one file system. The process id separates
    // processes and the atomic counter separates threads.
    const fs::path candidate =
        to.parent_path() / ("." + to.filename().string() + "." + std::to_string(::getpid()) + "." +
                            std::to_string(counter.fetch_add(1)) + ".moving");
    struct stat st {};
    if (!lstatPath(candidate, st)) return candidate;
  }
}

// Moves `from` onto another file system: copies it beside `to` under a
// temporary name, syncs it, then renames it into place, so that `to` never
// holds a partial copy; the source goes only once the copy is in place.
Result<void> moveAcrossFileSystems(const fs::path& from, const fs::path& to, bool replace,
                                   const std::string& action) {
  const fs::path staging = siblingTemporaryPath(to);
  // Synced before the rename, since the source is deleted afterwards and the copy is then the only
  // one left.
  const Result<void> copied = copyTree(from, staging, true);
  if (copied.isFailure()) {
    removeQuietly(staging);
    return copied;
  }
  const int placed = replace ? renameReplacing(staging, to) : renameNoReplace(staging, to);
  if (placed != 0) {
    // Saved first, because removing the staging copy makes system calls that can overwrite errno.
    const int err = errno;
    removeQuietly(staging);
    return fileError(err, to, Access::write, action);
  }
  // Makes the new name durable too (best effort: some file systems refuse).
  const FileDescriptor directory(retryOnEINTR(
      [&] { return ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  // fsync on the file covers its contents; the directory entry that names it needs its own sync.
  if (directory) ::fsync(directory.get());
  std::error_code ec;
  fs::remove_all(from, ec);
  // At this point `to` already holds the complete copy. The failure says only that the source, or
  // part of it, could not be removed.
  if (ec) return fileError(ec.value(), from, Access::write, action);
  return success();
}

}  // namespace

// Accepts both Cocoa codes, because cocoaCode picks one by access, and also a bare POSIX ENOENT.
// An error without a domain or code does not match, and underlying errors are not searched.
bool isNoSuchFile(const Error& error) {
  const auto domain = error.domain();
  const auto code = error.code();
  if (!domain || !code) return false;
  if (*domain == ErrorDomain::cocoa) {
    return *code == FileErrorCode::noSuchFile || *code == FileErrorCode::readNoSuchFile;
  }
  return *domain == ErrorDomain::posix && *code == ENOENT;
}

// copyItem uses this to decide on cleanup and createDirectory to recognise a lost race, so it has
// to match what fileError produces for EEXIST.
bool isFileExists(const Error& error) {
  const auto domain = error.domain();
  const auto code = error.code();
  if (!domain || !code) return false;
  if (*domain == ErrorDomain::cocoa) return *code == FileErrorCode::writeFileExists;
  return *domain == ErrorDomain::posix && *code == EEXIST;
}

FileManager& FileManager::defaultManager() {
  // Constructed on first use; the language makes this initialisation thread-safe.
  static FileManager manager;
  return manager;
}

// stat follows links, so a link to a directory counts as a directory and a dangling link as
// missing. Any other failure, such as no permission to search a parent, also gives false.
// isDirectory may be null; otherwise it is always written.
bool FileManager::fileExists(const fs::path& path, bool* isDirectory) const {
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (isDirectory != nullptr) *isDirectory = exists && S_ISDIR(st.st_mode);
  return exists;
}

// Without intermediate directories, an existing path is an error. With them, an existing directory
// is a success and keeps its permissions, while each directory created on the way gets the given
// mode.
Result<void> FileManager::createDirectory(const fs::path& path, bool withIntermediateDirectories,
                                          std::optional<mode_t> mode) const {
  const std::string action = "create the directory " + quoted(path);
  const auto make = [&](const fs::path& dir) -> Result<void> {
    if (::mkdir(dir.c_str(), mode.value_or(0777)) != 0) {
      return fileError(errno, dir, Access::write, action);
    }
    // mkdir masks the mode with the umask: 0775 under umask 022 gives 0755. The chmod sets exactly
    // what was asked for. Without a mode, the umask's result stands.
    if (mode && ::chmod(dir.c_str(), *mode) != 0) {
      return fileError(errno, dir, Access::write, action);
    }
    return success();
  };
  if (!withIntermediateDirectories) return make(path);

  fs::path partial;
  // Normalising first resolves ".." in the text, so "a/../b" creates only "b". A trailing slash
  // yields an empty component, which is skipped.
  for (const auto& component : path.lexically_normal()) {
    if (component.empty()) continue;
    partial /= component;
    // The root itself is never created.
    if (partial == partial.root_path()) continue;
    bool isDirectory = false;
    if (fileExists(partial, &isDirectory)) {
      if (!isDirectory) return fileError(EEXIST, partial, Access::write, action);
      continue;
    }
    const Result<void> made = make(partial);
    // Another thread or process may have made it meanwhile.
    if (made.isFailure() &&
        !(isFileExists(*made.failure()) && fileExists(partial, &isDirectory) && isDirectory)) {
      return made;
    }
  }
  return success();
}

Result<void> FileManager::removeItem(const fs::path& path) const {
  struct stat st {};
  const std::string action = "remove " + quoted(path);
  // remove_all reports a missing path as success with nothing removed, so absence has to be
  // detected here. Since lstat is used, a dangling link can still be removed.
  if (!lstatPath(path, st)) return fileError(errno, path, Access::write, action);
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fileError(ec.value(), path, Access::write, action);
  return success();
}

Result<void> FileManager::moveItem(const fs::path& from, const fs::path& to) const {
  const std::string action = "move " + quoted(from) + " to " + quoted(to);
  struct stat st {};
  if (!lstatPath(from, st)) return fileError(errno, from, Access::write, action);

  // RENAME_NOREPLACE makes "fail when the destination exists" atomic.
  if (renameNoReplace(from, to) == 0) return success();
  // An existing destination is blamed on `to`, other failures on `from`. Only EXDEV, meaning two
  // different file systems, goes on to the copying path.
  if (errno != EXDEV) return fileError(errno, errno == EEXIST ? to : from, Access::write, action);

  // Another file system. Checked first so that a clash costs no copy; the
  // final rename refuses a destination that appears meanwhile.
  struct stat existing {};
  if (lstatPath(to, existing)) return fileError(EEXIST, to, Access::write, action);
  return moveAcrossFileSystems(from, to, false, action);
}

// Unlike moveItem, an existing destination is not an error. The source is checked first, so a
// missing source is reported before the destination is touched.
Result<void> FileManager::replaceItem(const fs::path& from, const fs::path& to) const {
  const std::string action = "move " + quoted(from) + " to " + quoted(to);
  struct stat st {};
  if (!lstatPath(from, st)) return fileError(errno, from, Access::write, action);
  if (renameReplacing(from, to) == 0) return success();
  if (errno != EXDEV) return fileError(errno, from, Access::write, action);
  return moveAcrossFileSystems(from, to, true, action);
}

Result<void> FileManager::copyItem(const fs::path& from, const fs::path& to) const {
  struct stat st {};
  if (!lstatPath(from, st)) {
    return fileError(errno, from, Access::read, "copy " + quoted(from) + " to " + quoted(to));
  }
  // `st` is reused here only as scratch space; copyTree examines the source again for itself.
  if (lstatPath(to, st)) {
    return fileError(EEXIST, to, Access::write, "copy " + quoted(from) + " to " + quoted(to));
  }
  const Result<void> copied = copyTree(from, to);
  // A file-exists failure means that a name was taken after the check above, so what is at `to`
  // may belong to someone else and is left alone. After other failures the partial copy is
  // removed.
  if (copied.isFailure() && !isFileExists(*copied.failure())) removeQuietly(to);
  return copied;
}

Result<std::vector<fs::path>> FileManager::contentsOfDirectory(const fs::path& path) const {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  // A failure midway discards the entries gathered so far, so callers never receive a partial list
  // as a success.
  if (ec) {
    return failure(
        fileError(ec.value(), path, Access::read, "list the contents of " + quoted(path)));
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(entries.begin(), entries.end());
  return success(std::move(entries));
}

Result<FileAttributes> FileManager::attributesOfItem(const fs::path& path) const {
  struct stat st {};
  if (!lstatPath(path, st)) {
    return failure(fileError(errno, path, Access::read, "read the attributes of " + quoted(path)));
  }
  // Sockets, pipes and devices match none of the tests below and keep the type's default. For a
  // link, all values describe the link itself, so its size is the length of its target text.
  FileAttributes attributes;
  if (S_ISREG(st.st_mode))
    attributes.type = FileType::regular;
  else if (S_ISDIR(st.st_mode))
    attributes.type = FileType::directory;
  else if (S_ISLNK(st.st_mode))
    attributes.type = FileType::symbolicLink;
  attributes.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds are added before the cast, so the fraction survives as far as the
  // system clock's resolution allows.
  attributes.modificationDate = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  attributes.permissions = st.st_mode & 07777;
  attributes.ownerID = st.st_uid;
  attributes.groupID = st.st_gid;
  return attributes;
}

Result<void> FileManager::setPermissions(const fs::path& path, mode_t mode) const {
  // chmod follows links, so for a link the target's permissions change. File type bits in `mode`
  // are masked off, which lets a full st_mode be passed.
  if (::chmod(path.c_str(), mode & 07777) != 0) {
    return fileError(errno, path, Access::write, "change the permissions of " + quoted(path));
  }
  return success();
}

fs::path FileManager::temporaryDirectory() const {
  return system::processPrivateDirectory();
}

Result<fs::path> FileManager::createTemporaryDirectory(const std::string& prefix) const {
  std::string safePrefix = prefix;
  // A slash would make the prefix name a subdirectory: "a/b" becomes "a_b", giving a pattern
  // "a_b-XXXXXX" directly under the base.
  std::replace(safePrefix.begin(), safePrefix.end(), '/', '_');
  const fs::path base = temporaryDirectory();
  // An empty base would turn the pattern into a relative path and create the directory in the
  // current one. No errno belongs to this case, so EACCES stands in.
  if (base.empty()) {
    return failure(fileError(EACCES, base, Access::write, "create a temporary directory"));
  }
  std::string pattern = (base / (safePrefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in the string itself and creates the directory with mode
  // 0700, so `pattern` holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return failure(fileError(errno, pattern, Access::write, "create a temporary directory"));
  }
  return fs::path(pattern);
}

}  // namespace platform
