// A file stream over the installed file system, reporting failures as
// exceptions of its own classes; callers catch exactly the class the call
// they make can raise.

#ifndef DECLS_PLATFORM_FILESTREAM_H_
#define DECLS_PLATFORM_FILESTREAM_H_

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/FileSystem.h"

class EStreamError : public std::runtime_error {
 public:
  // why: the reason of the call that failed, taken as it failed.
  EStreamError(const std::string& what, std::string why)
      : std::runtime_error(what), why_(std::move(why)) {}
  // The file system's words for the failure, or plain words.
  const std::string& Why() const { return why_; }

 private:
  std::string why_;
};
// The file cannot be opened for reading.
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
// The file cannot be created.
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
// Fewer bytes could be read than were asked for.
class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
// Fewer bytes could be written than were asked for, or a flush, sync or
// close failed.
class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

// Open modes. fmOpenRead | fmShareDenyWrite opens an existing file for
// reading with others denied writing (where the system has share modes);
// fmCreate creates a file or empties an existing one; fmCreateNew creates a
// file that must not exist yet.
enum : uint32_t {
  fmOpenRead = 0x0000,
  fmShareDenyWrite = 0x0020,
  fmCreate = 0xFF00,
  fmCreateNew = 0xFF01,
};

class TFileStream {
 public:
  // Raises EFOpenError (read modes) or EFCreateError (create modes).
  TFileStream(const std::string& name, uint32_t mode);
  // A write stream over a file its caller has created.
  explicit TFileStream(std::unique_ptr<TWriteFile> writer);
  // Closes the file; errors at this point are not reported (use Commit).
  ~TFileStream();
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  // Reads exactly count bytes or raises EReadError.
  void ReadBuffer(void* buffer, int64_t count);
  // Reads exactly count bytes as ReadBuffer does, in parts of at least
  // piece bytes read at once on worker threads (WorkerThreads) with
  // positioned reads, each thread its own part; one part, or no threads,
  // reads as ReadBuffer. Raises EReadError as ReadBuffer would: the file
  // ends before the bytes (kEndedEarly) or a read fails, with the reason of
  // the part nearest the start that failed. The stream reads on after them
  // with positioned reads.
  void ReadInPieces(void* buffer, int64_t count, int64_t piece = kReadPiece);
  // The least part ReadInPieces gives a thread of its own: less is read
  // faster by one.
  static constexpr int64_t kReadPiece = int64_t{2} << 20;
  // Writes exactly count bytes or raises EWriteError. Small writes are
  // gathered in memory and reach the file in large pieces.
  void WriteBuffer(const void* buffer, int64_t count);
  // Writes count bytes that stay where they are, unchanged, until the
  // stream is committed or goes: they reach the file from there, in one
  // gathered write with what comes before and after them, never copied.
  // Raises EWriteError.
  void WriteHeld(const void* buffer, int64_t count);
  // The position of the next byte read or written.
  int64_t Position() const { return position_; }
  // The file's size: for a read stream as it was opened, for a write stream
  // the bytes written so far.
  int64_t Size() const { return size_; }
  // Gives a write stream's file the permission bits mode (see
  // TWriteFile::SetPermissions) once what is gathered is written out, so
  // that no byte written before reaches the file after; false when the
  // bits cannot be set. Raises EWriteError when the writing fails.
  bool SetPermissions(int mode);
  // Writes out what is gathered, forces it to the device and closes the
  // file; raises EWriteError when any of that fails.
  void Commit();
  // The Why of the last error the stream raised, for a caller that turned
  // it into a code on the way up; empty when it raised none.
  const std::string& Why() const { return why_; }

 private:
  // Writes out the slices gathered so far.
  void Flush();
  // Gathers count bytes at bytes as the next slice, joined to the last one
  // when they follow it. REQUIRES: room for one more slice.
  void AddSlice(const char* bytes, size_t count);
  // Raises E with the reason of the call that has just failed, or words
  // when none did, and keeps it as Why.
  template <class E>
  [[noreturn]] void Raise(const std::string& what, const char* words = nullptr);

  std::unique_ptr<TReadFile> reader_;
  // The reads go to position_ by ReadAt, as they must once one has.
  bool positioned_ = false;
  std::unique_ptr<TWriteFile> writer_;
  // The bytes to write, in order: slices of pending_ and of the callers'
  // held bytes. pending_ keeps its room once made, so no slice of it
  // moves.
  std::vector<TWriteSlice> slices_;
  std::vector<char> pending_;
  size_t heldBytes_ = 0;  // bytes of the callers' in slices_
  int64_t position_ = 0;
  int64_t size_ = 0;
  std::string why_;
};

#endif  // DECLS_PLATFORM_FILESTREAM_H_
