// File access for the crash recorder: whole-buffer reads and writes on
// descriptors, directory creation and removal, and a buffered writer and
// reader over caller-supplied memory.
//
// Async-signal-safe (no allocation, no locks, no stdio): lastPathEntry,
// writeBytesToFD, readBytesFromFD, removeFile, and every buffered writer and
// reader function. readEntireFile, makePath and deleteContentsOfPath allocate
// and belong to install time and the next launch, never the fatal path.
// Failures are logged with the recorder's logger and reported as false.
// Every blocking call retries on EINTR. Any thread may call; a writer or
// reader must not be shared between threads.
#pragma once

#include <cstddef>
#include <memory>

// The text after the last "/", or the whole path.
const char* rurerecrashfu_lastPathEntry(const char* path);

bool rurerecrashfu_writeBytesToFD(int fd, const char* bytes, int length);
bool rurerecrashfu_readBytesFromFD(int fd, char* buffer, int length);

// Reads the file (its last maxLength bytes when maxLength > 0 and the file is
// larger) into a new zero-terminated buffer. On failure data is empty and
// length 0.
bool rurerecrashfu_readEntireFile(const char* path, std::unique_ptr<char[]>* data, int* length,
                                  int maxLength);

// Creates every missing directory of the path with mode 0700.
bool rurerecrashfu_makePath(const char* absolutePath);

// Removes a file; a missing file is an error only when mustExist.
bool rurerecrashfu_removeFile(const char* path, bool mustExist);

// Deletes everything under the path and keeps the path itself. Symbolic links
// inside are removed, never followed.
bool rurerecrashfu_deleteContentsOfPath(const char* path);

// A write buffer over caller-owned memory.
struct RurereCrashBufferedWriter {
  char* buffer;
  int bufferLength;
  int position;
  int fd;
};

// Creates the file (it must not exist yet) with mode 0644.
bool rurerecrashfu_openBufferedWriter(RurereCrashBufferedWriter* writer, const char* path,
                                      char* writeBuffer, int writeBufferLength);
bool rurerecrashfu_writeBufferedWriter(RurereCrashBufferedWriter* writer, const char* data,
                                       int length);
bool rurerecrashfu_flushBufferedWriter(RurereCrashBufferedWriter* writer);
void rurerecrashfu_closeBufferedWriter(RurereCrashBufferedWriter* writer);

// A read buffer over caller-owned memory; one byte of it is kept for a
// terminating zero after the buffered data.
struct RurereCrashBufferedReader {
  char* buffer;
  int bufferLength;
  int dataStartPos;
  int dataEndPos;
  int fd;
};

bool rurerecrashfu_openBufferedReader(RurereCrashBufferedReader* reader, const char* path,
                                      char* readBuffer, int readBufferLength);
void rurerecrashfu_closeBufferedReader(RurereCrashBufferedReader* reader);
// Copies at most *length bytes into dst; returns the bytes copied.
int rurerecrashfu_readBufferedReader(RurereCrashBufferedReader* reader, char* dst, int length);
// Copies bytes up to and including the first `ch`, at most *length of them;
// *length receives the bytes copied. True when `ch` was found.
bool rurerecrashfu_readBufferedReaderUntilChar(RurereCrashBufferedReader* reader, int ch, char* dst,
                                               int* length);
