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

TAppendResult AppendOpenFile(TReadFile& file, size_t limit, TByteBuffer* data) {
  int64_t size = file.Size();
  if (size < 0)
    return TAppendResult::kFailed;
  // Told before any room is taken; only the bytes counted at the open are
  // read, so a file that grows since cannot pass the limit either.
  if (static_cast<uint64_t>(size) > limit)
    return TAppendResult::kTooLarge;
  if (static_cast<uint64_t>(size) >= SIZE_MAX / 2) {
    TFileSystem::NoteError(TFileSystem::kTooLarge);
    return TAppendResult::kFailed;
  }
  char* room = data->Room(static_cast<size_t>(size));
  int64_t done = 0;
  while (done < size) {
    int64_t got = file.Read(room + done, size - done);
    // The end came before the size the file had when it was opened: it was
    // cut while it was read, and what is left is not the file.
    if (got == 0)
      TFileSystem::NoteError(TFileSystem::kEndedEarly);
    if (got <= 0)
      return TAppendResult::kFailed;
    done += got;
  }
  data->Grow(static_cast<size_t>(size));
  return TAppendResult::kAppended;
}
