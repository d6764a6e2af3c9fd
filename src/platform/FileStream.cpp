#include "platform/FileStream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Workers.h"

namespace {

// Writes are gathered up to this size; anything larger goes straight through.
constexpr size_t kGatherSize = 1 << 20;
// Held bytes are written once this many are gathered.
constexpr size_t kHeldSize = 8 << 20;

constexpr const char* kNotOpenForReading = "the stream is not open for reading";
constexpr const char* kNotOpenForWriting = "the stream is not open for writing";

}  // namespace

template <class E>
void TFileStream::Raise(const std::string& what, const char* words) {
  // SystemError gives the latest failure noted, so no other file system call may come between the
  // failed one and this.
  why_ = words ? std::string(words) : SystemError();
  throw E(what, why_);
}

TFileStream::TFileStream(const std::string& name, uint32_t mode) {
  if (mode == fmCreate || mode == fmCreateNew) {
    writer_ = FileSystem()->OpenWrite(name, mode == fmCreateNew);
    if (!writer_)
      Raise<EFCreateError>("Cannot create file \"" + name + "\"");
    return;
  }
  reader_ = FileSystem()->OpenRead(name);
  if (!reader_)
    Raise<EFOpenError>("Cannot open file \"" + name + "\"");
  size_ = reader_->Size();
  if (size_ < 0) {
    std::string why = SystemError();  // before the close
    reader_.reset();
    Raise<EFOpenError>("Cannot tell the size of \"" + name + "\"", why.c_str());
  }
}

TFileStream::TFileStream(std::unique_ptr<TWriteFile> writer)
    : writer_(std::move(writer)) {}

TFileStream::~TFileStream() = default;

void TFileStream::ReadBuffer(void* buffer, int64_t count) {
  if (count <= 0)
    return;
  if (!reader_)
    Raise<EReadError>("Stream read error", kNotOpenForReading);
  if (count > size_ - position_)
    Raise<EReadError>("Stream read error",
                      "the file ends before the bytes asked for");
  char* at = static_cast<char*>(buffer);
  int64_t left = count;
  while (left > 0) {
    int64_t got = positioned_ ? reader_->ReadAt(at, left, position_)
                              : reader_->Read(at, left);
    if (got == 0)
      Raise<EReadError>("Stream read error", TFileSystem::kEndedEarly);
    if (got < 0)
      Raise<EReadError>("Stream read error");
    at += got;
    left -= got;
    position_ += got;
  }
}

namespace {

// One part of a read in pieces, and how its reading ended.
struct TReadPart {
  char* At;
  int64_t Offset;
  int64_t Count;
  bool Failed = false;
  // The reason, copied on the thread that read the part; "failed" where
  // even that took more memory than there was.
  std::string Why;

  // Reads the part; throws nothing, as it runs on a worker thread.
  void Read(TReadFile& file) {
    while (Count > 0) {
      const int64_t got = file.ReadAt(At, Count, Offset);
      if (got <= 0) {
        Failed = true;
        try {
          Why = got == 0 ? TFileSystem::kEndedEarly : SystemError();
        } catch (const std::bad_alloc&) {
          Why.clear();
        }
        return;
      }
      At += got;
      Offset += got;
      Count -= got;
    }
  }
};

}  // namespace

void TFileStream::ReadInPieces(void* buffer, int64_t count, int64_t piece) {
  const int64_t most = piece > 0 ? count / piece : 0;
  const int threads = WorkerThreads();
  const int64_t parts = std::min<int64_t>(most, threads + 1);
  if (count <= 0 || !reader_ || parts < 2 || count > size_ - position_) {
    ReadBuffer(buffer, count);
    return;
  }
  // Where the memory for the parts or their threads is wanting, one
  // thread reads them all.
  std::vector<TReadPart> read;
  std::unique_ptr<TWorkers> workers;
  try {
    read.resize(static_cast<size_t>(parts));
    workers.reset(new TWorkers(static_cast<int>(parts) - 1));
  } catch (const std::bad_alloc&) {
    read.clear();
    workers.reset();
  }
  if (read.empty()) {
    ReadBuffer(buffer, count);
    return;
  }
  positioned_ = true;
  char* const start = static_cast<char*>(buffer);
  for (int64_t k = 0; k < parts; ++k) {
    // Equal parts, the last taking what the division leaves.
    TReadPart& part = read[static_cast<size_t>(k)];
    const int64_t from = count / parts * k;
    part.At = start + from;
    part.Offset = position_ + from;
    part.Count = k + 1 < parts ? count / parts : count - from;
  }
  // The caller reads the last part itself, the threads the others.
  TReadFile& file = *reader_;
  for (int64_t k = 0; k + 1 < parts; ++k) {
    TReadPart* part = &read[static_cast<size_t>(k)];
    workers->Run([part, &file] { part->Read(file); });
  }
  read.back().Read(file);
  workers.reset();
  for (const TReadPart& part : read)
    if (part.Failed)
      Raise<EReadError>("Stream read error",
                        part.Why.empty() ? "failed" : part.Why.c_str());
  position_ += count;
}

void TFileStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count <= 0)
    return;
  if (!writer_)
    Raise<EWriteError>("Stream write error", kNotOpenForWriting);
  const char* bytes = static_cast<const char*>(buffer);
  size_t n = static_cast<size_t>(count);
  if (n >= kGatherSize) {
    // The queued bytes come earlier in the file, so they have to leave first.
    Flush();
    int64_t done = 0;
    while (done < count) {
      int64_t put = writer_->Write(bytes + done, count - done);
      if (put <= 0)
        Raise<EWriteError>("Stream write error",
                           put == 0 ? TFileSystem::kNothingWritten : nullptr);
      done += put;
    }
  } else {
    // With 600 KiB gathered, another 500 KiB would pass 1 MiB, so the queue goes out first.
    // Letting pending_ grow instead would move its storage and leave queued slices pointing at
    // freed memory.
    if (pending_.size() + n > kGatherSize || slices_.size() == kMostSlices)
      Flush();
    if (pending_.capacity() < kGatherSize)
      pending_.reserve(kGatherSize);  // before any slice points into it
    const size_t at = pending_.size();
    pending_.insert(pending_.end(), bytes, bytes + n);
    AddSlice(pending_.data() + at, n);
  }
  position_ += count;
  size_ = position_;
}

void TFileStream::WriteHeld(const void* buffer, int64_t count) {
  if (count <= 0)
    return;
  if (!writer_)
    Raise<EWriteError>("Stream write error", kNotOpenForWriting);
  const size_t n = static_cast<size_t>(count);
  if (slices_.size() == kMostSlices)
    Flush();
  AddSlice(static_cast<const char*>(buffer), n);
  heldBytes_ += n;
  position_ += count;
  size_ = position_;
  // Held bytes do not count towards the limit on pending_, so they have their own: two writes of 4
  // MiB reach it and go out at once.
  if (heldBytes_ >= kHeldSize)
    Flush();
}

void TFileStream::AddSlice(const char* bytes, size_t count) {
  if (!slices_.empty()) {
    TWriteSlice& last = slices_.back();
    // Bytes that directly follow the last slice extend it, so a run of small writes takes one
    // slice instead of using up kMostSlices.
    if (static_cast<const char*>(last.Data) + last.Size == bytes) {
      last.Size += count;
      return;
    }
  }
  if (slices_.capacity() < kMostSlices)
    slices_.reserve(kMostSlices);  // once: the slices take no more room
  slices_.push_back(TWriteSlice{bytes, count});
}

void TFileStream::Flush() {
  size_t first = 0;
  while (first < slices_.size()) {
    const size_t count =
        std::min(slices_.size() - first, static_cast<size_t>(kMostSlices));
    int64_t put =
        writer_->WriteGather(slices_.data() + first, static_cast<int>(count));
    if (put <= 0)
      Raise<EWriteError>("Stream write error",
                         put == 0 ? TFileSystem::kNothingWritten : nullptr);
    // A short write may end inside a slice: the rest of it goes next.
    size_t left = static_cast<size_t>(put);
    // With slices of 100, 50 and 70 bytes and 130 written, the first is passed over and the second
    // is cut to its last 20 bytes.
    while (first < slices_.size() && left >= slices_[first].Size)
      left -= slices_[first++].Size;
    if (left > 0) {
      TWriteSlice& cut = slices_[first];
      cut.Data = static_cast<const char*>(cut.Data) + left;
      cut.Size -= left;
    }
  }
  // Reached only once every slice is written; until then pending_ must keep its bytes, since
  // slices point into it.
  slices_.clear();
  pending_.clear();
  heldBytes_ = 0;
}

bool TFileStream::SetPermissions(int mode) {
  if (!writer_)
    Raise<EWriteError>("Stream write error", kNotOpenForWriting);
  Flush();
  return writer_->SetPermissions(mode);
}

void TFileStream::Commit() {
  if (!writer_)
    Raise<EWriteError>("Stream write error", kNotOpenForWriting);
  Flush();
  // The first failure is the one that counts: the close after a failed
  // sync notes its own reason, if any.
  bool synced = writer_->Sync();
  std::string why = synced ? std::string() : SystemError();
  bool closed = writer_->Close();
  if (synced && !closed)
    why = SystemError();
  // Dropped on failure too, so a later write raises instead of reaching a closed file.
  writer_.reset();
  if (!synced || !closed)
    Raise<EWriteError>("Stream write error", why.c_str());
}
