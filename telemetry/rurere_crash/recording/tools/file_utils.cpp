/*
 * Wraps POSIX file calls for whole-file reads, recursive deletion, directory creation and buffered
 * reading and writing, reporting failures through the logger and a false result. The buffered
 * writer collects bytes in memory supplied by the caller and passes them to the descriptor when
 * they no longer fit, on a flush, or on close. The buffered reader keeps its unread bytes between
 * dataStartPos and dataEndPos of a caller's buffer and refills it from the descriptor. Both
 * buffers must outlive their reader or writer, and an fd of -1 marks either one as closed.
 */
#include "telemetry/rurere_crash/recording/tools/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "telemetry/rurere_crash/recording/tools/logger.h"

namespace {

// Repeats an open that a signal interrupted. O_CLOEXEC is added for each caller, so no descriptor
// opened here leaks into a program started by exec.
int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Works depth first, since a directory can be removed only once it is empty. With deleteTopLevel
// false the path itself stays: a directory is emptied but kept, and a plain file is left alone
// with a true result.
bool deletePathContents(const std::string& path, bool deleteTopLevel) {
  // lstat describes a link itself; stat would report the link's target, and a link to a directory
  // would then be descended into.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    RURERECRASH_LOG_ERROR("Could not stat %s: %s", path.c_str(), rurerecrash_strerror(errno));
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    // A symbolic link is removed itself: following it could empty a directory
    // outside the tree being deleted.
    if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) {
      return deleteTopLevel ? rurerecrashfu_removeFile(path.c_str(), true) : true;
    }
    RURERECRASH_LOG_ERROR("Could not delete %s: Not a regular file.", path.c_str());
    return false;
  }
  // The names are gathered and the directory closed before anything is deleted. The listing is
  // thus not changed while it is read, and the recursion holds no directory open per level,
  // however deep the tree.
  std::vector<std::string> names;
  {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
      RURERECRASH_LOG_ERROR("Error reading directory %s: %s", path.c_str(),
                            rurerecrash_strerror(errno));
      return false;
    }
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  bool ok = true;
  for (const auto& name : names) {
    // One failure does not stop the siblings from being deleted, but it keeps ok false, so the
    // parent, which still has an entry, is not tried.
    if (!deletePathContents(path + "/" + name, true)) ok = false;
  }
  if (deleteTopLevel && ok) ok = rurerecrashfu_removeFile(path.c_str(), true);
  return ok;
}

}  // namespace

const char* rurerecrashfu_lastPathEntry(const char* path) {
  if (path == nullptr) return nullptr;
  const char* last = std::strrchr(path, '/');
  return last == nullptr ? path : last + 1;
}

bool rurerecrashfu_writeBytesToFD(int fd, const char* bytes, int length) {
  while (length > 0) {
    // write may accept fewer bytes than asked, so the loop advances past what was taken: of 100
    // bytes with 60 written, the next call offers the last 40.
    const ssize_t written = ::write(fd, bytes, static_cast<std::size_t>(length));
    if (written < 0) {
      if (errno == EINTR) continue;
      RURERECRASH_LOG_ERROR("Could not write to fd %d: %s", fd, rurerecrash_strerror(errno));
      return false;
    }
    bytes += written;
    length -= static_cast<int>(written);
  }
  return true;
}

bool rurerecrashfu_readBytesFromFD(int fd, char* buffer, int length) {
  while (length > 0) {
    const ssize_t got = ::read(fd, buffer, static_cast<std::size_t>(length));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The end of the file before all bytes arrived is a failure as well.
      RURERECRASH_LOG_ERROR("Could not write to fd %d: %s", fd,
                            got == 0 ? "Unexpected end of file" : rurerecrash_strerror(errno));
      return false;
    }
    buffer += got;
    length -= static_cast<int>(got);
  }
  return true;
}

// Returns the file with a terminating zero that length does not count. A positive maxLength keeps
// only the end of a longer file: 5000 bytes with a limit of 1000 give the last 1000. On failure
// data is empty and length 0, as both are reset first. The size is taken before reading, so a file
// that shrinks meanwhile fails.
bool rurerecrashfu_readEntireFile(const char* path, std::unique_ptr<char[]>* data, int* length,
                                  int maxLength) {
  data->reset();
  *length = 0;
  struct stat info {};
  if (::stat(path, &info) != 0) {
    RURERECRASH_LOG_ERROR("Could not stat %s: %s", path, rurerecrash_strerror(errno));
    return false;
  }
  const int fd = openRetrying(path, O_RDONLY);
  if (fd < 0) {
    RURERECRASH_LOG_ERROR("Could not open %s: %s", path, rurerecrash_strerror(errno));
    return false;
  }
  off_t bytesToRead = info.st_size;
  if (maxLength > 0 && bytesToRead > maxLength) {
    if (::lseek(fd, -static_cast<off_t>(maxLength), SEEK_END) < 0) {
      RURERECRASH_LOG_ERROR("Could not seek to %d from end of %s: %s", -maxLength, path,
                            rurerecrash_strerror(errno));
      closeQuietly(fd);
      return false;
    }
    bytesToRead = maxLength;
  }
  // The largest size whose byte count plus the terminating zero still fits an int.
  if (bytesToRead > 0x7FFFFFFE) {
    RURERECRASH_LOG_ERROR("Out of memory");
    closeQuietly(fd);
    return false;
  }
  std::unique_ptr<char[]> buffer(
      new (std::nothrow) char[static_cast<std::size_t>(bytesToRead) + 1]);
  if (!buffer) {
    RURERECRASH_LOG_ERROR("Out of memory");
    closeQuietly(fd);
    return false;
  }
  if (!rurerecrashfu_readBytesFromFD(fd, buffer.get(), static_cast<int>(bytesToRead))) {
    closeQuietly(fd);
    return false;
  }
  closeQuietly(fd);
  buffer[static_cast<std::size_t>(bytesToRead)] = '\0';
  *data = std::move(buffer);
  *length = static_cast<int>(bytesToRead);
  return true;
}

bool rurerecrashfu_makePath(const char* absolutePath) {
  std::string path(absolutePath);
  // Creates each prefix in turn: "/a/b/c" gives "/a", "/a/b", then the whole path when find
  // returns npos. The search starts at 1 to skip the leading slash, which would give an empty
  // prefix.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      RURERECRASH_LOG_ERROR("Could not create directory %s: %s", prefix.c_str(),
                            rurerecrash_strerror(errno));
      return false;
    }
    if (slash == std::string::npos) break;
  }
  // EEXIST is also reported when a plain file has that name, so only this check proves that the
  // path is a directory.
  struct stat info {};
  if (::stat(absolutePath, &info) != 0 || !S_ISDIR(info.st_mode)) {
    RURERECRASH_LOG_ERROR("Could not create directory %s: %s", absolutePath,
                          rurerecrash_strerror(ENOTDIR));
    return false;
  }
  return true;
}

bool rurerecrashfu_removeFile(const char* path, bool mustExist) {
  if (::remove(path) != 0) {
    if (mustExist || errno != ENOENT) {
      RURERECRASH_LOG_ERROR("Could not delete %s: %s", path, rurerecrash_strerror(errno));
      return false;
    }
  }
  return true;
}

bool rurerecrashfu_deleteContentsOfPath(const char* path) {
  const char* last = rurerecrashfu_lastPathEntry(path);
  // Refuses "." and ".." as the last entry, which would empty the current directory or a parent.
  if (std::strcmp(last, ".") == 0 || std::strcmp(last, "..") == 0) return false;
  return deletePathContents(path, false);
}

bool rurerecrashfu_openBufferedWriter(RurereCrashBufferedWriter* writer, const char* path,
                                      char* writeBuffer, int writeBufferLength) {
  writer->buffer = writeBuffer;
  writer->bufferLength = writeBufferLength;
  writer->position = 0;
  // O_EXCL makes the open fail when the path already exists, so an existing file is never
  // overwritten.
  writer->fd = openRetrying(path, O_RDWR | O_CREAT | O_EXCL, 0644);
  if (writer->fd < 0) {
    RURERECRASH_LOG_ERROR("Could not open crash report file %s: %s", path,
                          rurerecrash_strerror(errno));
    return false;
  }
  return true;
}

bool rurerecrashfu_flushBufferedWriter(RurereCrashBufferedWriter* writer) {
  if (writer->fd >= 0 && writer->position > 0) {
    if (!rurerecrashfu_writeBytesToFD(writer->fd, writer->buffer, writer->position)) return false;
    writer->position = 0;
  }
  return true;
}

bool rurerecrashfu_writeBufferedWriter(RurereCrashBufferedWriter* writer, const char* data,
                                       int length) {
  // With a buffer of 1024 and position 1000, 100 bytes exceed the 24 left: the buffer is flushed
  // and they are copied to its start. Data larger than the whole buffer goes straight to the
  // descriptor, after the flush so that the order of bytes is kept.
  if (length > writer->bufferLength - writer->position) {
    if (!rurerecrashfu_flushBufferedWriter(writer)) return false;
  }
  if (length > writer->bufferLength) {
    return rurerecrashfu_writeBytesToFD(writer->fd, data, length);
  }
  std::memcpy(writer->buffer + writer->position, data, static_cast<std::size_t>(length));
  writer->position += length;
  return true;
}

void rurerecrashfu_closeBufferedWriter(RurereCrashBufferedWriter* writer) {
  if (writer->fd < 0) return;
  rurerecrashfu_flushBufferedWriter(writer);
  ::close(writer->fd);
  writer->fd = -1;
}

namespace {

// Moves the unread bytes to the front and fills the room behind them with a single read. The end
// of the file is no failure: it returns true with no bytes added, so callers must check
// dataEndPos.
bool fillReadBuffer(RurereCrashBufferedReader* reader) {
  const int unread = reader->dataEndPos - reader->dataStartPos;
  if (reader->dataStartPos > 0) {
    std::memmove(reader->buffer, reader->buffer + reader->dataStartPos,
                 static_cast<std::size_t>(unread));
  }
  reader->dataStartPos = 0;
  reader->dataEndPos = unread;
  const int room = reader->bufferLength - unread;
  if (room > 0) {
    ssize_t got;
    do {
      got = ::read(reader->fd, reader->buffer + unread, static_cast<std::size_t>(room));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      RURERECRASH_LOG_ERROR("Could not read: %s", rurerecrash_strerror(errno));
      reader->buffer[reader->dataEndPos] = '\0';
      return false;
    }
    reader->dataEndPos = unread + static_cast<int>(got);
  }
  reader->buffer[reader->dataEndPos] = '\0';
  return true;
}

}  // namespace

bool rurerecrashfu_openBufferedReader(RurereCrashBufferedReader* reader, const char* path,
                                      char* readBuffer, int readBufferLength) {
  reader->buffer = readBuffer;
  // One byte is held back for the zero that fillReadBuffer writes at dataEndPos, even when the
  // buffer is full.
  reader->bufferLength = readBufferLength - 1;
  reader->dataStartPos = 0;
  reader->dataEndPos = 0;
  // Set before the first early return, so that closing a reader that failed to open does nothing.
  reader->fd = -1;
  if (readBufferLength < 2) return false;
  reader->fd = openRetrying(path, O_RDONLY);
  if (reader->fd < 0) {
    RURERECRASH_LOG_ERROR("Could not open file %s: %s", path, rurerecrash_strerror(errno));
    return false;
  }
  if (!fillReadBuffer(reader)) {
    rurerecrashfu_closeBufferedReader(reader);
    return false;
  }
  return true;
}

void rurerecrashfu_closeBufferedReader(RurereCrashBufferedReader* reader) {
  if (reader->fd >= 0) ::close(reader->fd);
  reader->fd = -1;
}

// Returns the number of bytes copied; fewer than length means the file ended or a read failed.
int rurerecrashfu_readBufferedReader(RurereCrashBufferedReader* reader, char* dst, int length) {
  int copied = 0;
  while (copied < length) {
    if (reader->dataEndPos == reader->dataStartPos) {
      if (!fillReadBuffer(reader) || reader->dataEndPos == 0) break;
    }
    int take = reader->dataEndPos - reader->dataStartPos;
    if (take > length - copied) take = length - copied;
    std::memcpy(dst + copied, reader->buffer + reader->dataStartPos,
                static_cast<std::size_t>(take));
    copied += take;
    reader->dataStartPos += take;
  }
  return copied;
}

// On entry length is the room in dst, on return the bytes copied, including ch when found. No
// terminating zero is added. False means that dst filled up, the file ended or a read failed
// first; the bytes copied so far are consumed.
bool rurerecrashfu_readBufferedReaderUntilChar(RurereCrashBufferedReader* reader, int ch, char* dst,
                                               int* length) {
  const int maxLength = *length;
  int copied = 0;
  bool found = false;
  while (copied < maxLength) {
    if (reader->dataEndPos == reader->dataStartPos) {
      if (!fillReadBuffer(reader) || reader->dataEndPos == 0) break;
    }
    const char* start = reader->buffer + reader->dataStartPos;
    int take = reader->dataEndPos - reader->dataStartPos;
    if (take > maxLength - copied) take = maxLength - copied;
    const void* hit = std::memchr(start, ch, static_cast<std::size_t>(take));
    if (hit != nullptr) {
      // The +1 takes ch as well: with "ab\ncd" buffered and a newline sought, the hit is at 2,
      // three bytes are copied and "cd" stays for the next call.
      take = static_cast<int>(static_cast<const char*>(hit) - start) + 1;
      found = true;
    }
    std::memcpy(dst + copied, start, static_cast<std::size_t>(take));
    copied += take;
    reader->dataStartPos += take;
    if (found) break;
  }
  *length = copied;
  return found;
}
