// Reading and writing a file whole, from an open directory, never through a
// link.

#include <cstdint>
#include <new>

#include "Common.h"
#include "CommonParts.h"
#include "platform/FileSystem.h"
#include "platform/InstalledFileSystem.h"

// A null return alone marks failure: an empty file gives a buffer holding just the terminator,
// with *size 0. A null file counts as an open that failed, so call this right after the open,
// while SystemError() still tells of it.
std::unique_ptr<char[]> ReadOpenFile(TReadFile* file, int64_t* size,
                                     std::string* why) {
  std::string ignored;
  std::string& reason = why ? *why : ignored;
  *size = 0;
  if (!file) {
    reason = SystemError();
    return nullptr;
  }
  int64_t length = file->Size();
  if (length < 0) {
    reason = SystemError();
    return nullptr;
  }
  // The buffer takes one byte more than the file, and at SIZE_MAX that sum would wrap to 0.
  if (static_cast<uint64_t>(length) >= SIZE_MAX) {
    reason = TFileSystem::kTooLarge;
    return nullptr;
  }
  std::unique_ptr<char[]> buffer(
      new (std::nothrow) char[static_cast<size_t>(length) + 1]);
  if (!buffer) {
    reason = "not enough memory";
    return nullptr;
  }
  int64_t done = 0;
  // One Read may bring less than asked: a length of 10 can come as 6, then 4. A 0 before the
  // length is reached means the file ended short of the size it gave.
  while (done < length) {
    int64_t got = file->Read(buffer.get() + done, length - done);
    if (got <= 0) {
      reason = got == 0 ? TFileSystem::kEndedEarly : SystemError();
      return nullptr;
    }
    done += got;
  }
  buffer[static_cast<size_t>(length)] = '\0';
  *size = length;
  return buffer;
}

std::unique_ptr<char[]> ReadWholeFileAt(TDirHandle& dir,
                                        const std::string& name, int64_t* size,
                                        std::string* why) {
  *size = 0;
  if (name.empty()) {
    if (why)
      *why = "no file name";
    return nullptr;
  }
  // The opened file is a temporary that lives until the full expression ends, so it stays open
  // throughout the read.
  return ReadOpenFile(FileSystem()->OpenReadAt(dir, name).get(), size, why);
}

// The first failing check decides the code. Null bytes are refused even for length 0, while a
// non-null pointer with length 0 passes.
TDeclsResult CheckWholeFile(const std::string& name, const char* bytes,
                            int64_t length) {
  if (name.empty())
    return drEmptyName;
  if (bytes == nullptr)
    return drNullArgument;
  if (length < 0)
    return drBadLength;
  return drOk;
}

TDeclsResult WriteWholeFileAt(TDirHandle& dir, const std::string& name,
                              const char* bytes, int64_t length,
                              std::string* why) {
  // Checked before the open, so refused arguments never touch the directory.
  TDeclsResult refused = CheckWholeFile(name, bytes, length);
  if (refused != drOk) {
    if (why)
      *why = refused == drEmptyName      ? "no file name"
             : refused == drNullArgument ? "no bytes to write"
                                         : "a negative length";
    return refused;
  }
  std::unique_ptr<TWriteFile> file =
      FileSystem()->OpenWriteAt(dir, name, false);
  if (!file) {
    if (why)
      *why = SystemError();
    return drCreateFailed;
  }
  return WriteAndClose(*file, bytes, length, why);
}

TDeclsResult WriteAndClose(TWriteFile& file, const char* bytes, int64_t length,
                           std::string* why) {
  int64_t done = 0;
  while (done < length) {
    int64_t put = file.Write(bytes + done, length - done);
    if (put <= 0) {
      if (why)
        *why = SystemError();  // before the file is closed
      return drWriteFailed;
    }
    done += put;
  }
  // Close counts as part of the write: its failure gives drWriteFailed even when every byte was
  // taken. With length 0 the loop is skipped and this alone decides.
  if (!file.Close()) {
    if (why)
      *why = SystemError();
    return drWriteFailed;
  }
  return drOk;
}
