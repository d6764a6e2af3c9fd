#include "platform/FileSystem.h"

#include <cstdint>
#include <string>

#include "platform/ByteBuffer.h"

namespace {

// Why the last call that failed on each thread did, as it noted it. A
// note is two words, so that noting never allocates and cannot fail.
// Each thread has its own, written by the calls that fail on that thread
// and read by that thread alone: a reason travels to another thread only
// as words its reader has copied out.
struct TErrorNote {
  const char* Text = nullptr;
  TFileSystem::TErrorKind Kind = TFileSystem::TErrorKind::kOther;
};
thread_local TErrorNote t_error;

}  // namespace

void TFileSystem::NoteError(const char* text, TErrorKind kind) {
  t_error.Text = text;
  t_error.Kind = kind;
}

std::string TFileSystem::ErrorText() const {
  return t_error.Text ? t_error.Text : std::string();
}

bool TFileSystem::OutOfDescriptors() const {
  return t_error.Kind == TErrorKind::kOutOfDescriptors;
}

bool TFileSystem::NotFound() const {
  return t_error.Kind == TErrorKind::kNotFound;
}

bool TFileSystem::NameTaken() const {
  return t_error.Kind == TErrorKind::kNameTaken;
}

std::string SystemError() {
  std::string text = t_error.Text ? t_error.Text : std::string();
  return text.empty() ? "failed" : text;
}

namespace {

// The most bytes a length the caller expects is taken for: a name that
// claims more than its file holds takes no large room unasked, and one
// read more is nothing beside the reading of a larger file.
constexpr size_t kMostExpected = size_t{1} << 20;

// Appends what is left of file, up to size bytes in all, to data, which
// holds done of them already past its first start bytes. A read that ends
// before them, or bytes read past them, are a file cut while it is read.
TAppendResult ReadTo(TReadFile& file, int64_t size, size_t limit, size_t start,
                     int64_t done, TByteBuffer* data) {
  if (size < 0)
    return TAppendResult::kFailed;
  // Told before any room is taken; only the bytes counted now are read, so
  // a file that grows since cannot pass the limit either.
  if (static_cast<uint64_t>(size) > limit)
    return TAppendResult::kTooLarge;
  if (static_cast<uint64_t>(size) >= SIZE_MAX / 2) {
    TFileSystem::NoteError(TFileSystem::kTooLarge);
    return TAppendResult::kFailed;
  }
  // Read past the end it has now: what was read is not the file.
  if (done > size) {
    TFileSystem::NoteError(TFileSystem::kEndedEarly);
    return TAppendResult::kFailed;
  }
  char* room = data->Room(static_cast<size_t>(size - done)) - done;
  while (done < size) {
    int64_t got = file.Read(room + done, size - done);
    // The end came before the size the file had when it was asked: it was
    // cut while it was read, and what is left is not the file.
    if (got == 0)
      TFileSystem::NoteError(TFileSystem::kEndedEarly);
    if (got <= 0)
      return TAppendResult::kFailed;
    done += got;
  }
  data->Grow(static_cast<size_t>(size) - (data->Size() - start));
  return TAppendResult::kAppended;
}

}  // namespace

TAppendResult AppendOpenFile(TReadFile& file, size_t limit, size_t expected,
                             TByteBuffer* data) {
  const size_t start = data->Size();
  if (expected > limit || expected > kMostExpected)
    return ReadTo(file, file.Size(), limit, start, 0, data);
  // One read one byte past the length expected: on a regular file a read
  // shorter than asked ends the file.
  const int64_t asked = static_cast<int64_t>(expected) + 1;
  int64_t got = file.Read(data->Room(static_cast<size_t>(asked)), asked);
  if (got < 0)
    return TAppendResult::kFailed;
  data->Grow(static_cast<size_t>(got));
  // The file as expected. One that fills the read has grown; one that
  // reads short of its length (or reads empty) may be a file edited
  // shorter, or no regular file, or one cut while it was read: each is
  // asked its size, which tells its kind, and read on to it.
  if (got == static_cast<int64_t>(expected) && got > 0)
    return TAppendResult::kAppended;
  TAppendResult result = ReadTo(file, file.Size(), limit, start, got, data);
  if (result != TAppendResult::kAppended)
    data->Truncate(start);
  return result;
}
