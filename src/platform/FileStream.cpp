#include "platform/FileStream.h"

#include <cstring>

#include "platform/FileSystem.h"

namespace {

// Writes are gathered up to this size; anything larger goes straight through.
constexpr size_t kGatherSize = 1 << 20;

}  // namespace

TFileStream::TFileStream(const std::string& name, uint32_t mode) {
  if (mode == fmCreate || mode == fmCreateNew) {
    writer_ = FileSystem()->OpenWrite(name, mode == fmCreateNew);
    if (!writer_)
      throw EFCreateError("Cannot create file \"" + name + "\"");
    return;
  }
  reader_ = FileSystem()->OpenRead(name);
  if (!reader_)
    throw EFOpenError("Cannot open file \"" + name + "\"");
  size_ = reader_->Size();
  if (size_ < 0) {
    reader_.reset();
    throw EFOpenError("Cannot tell the size of \"" + name + "\"");
  }
}

TFileStream::TFileStream(std::unique_ptr<TWriteFile> writer)
    : writer_(std::move(writer)) {}

TFileStream::~TFileStream() = default;

void TFileStream::ReadBuffer(void* buffer, int64_t count) {
  if (count <= 0)
    return;
  if (!reader_ || count > size_ - position_)
    throw EReadError("Stream read error");
  char* at = static_cast<char*>(buffer);
  int64_t left = count;
  while (left > 0) {
    int64_t got = reader_->Read(at, left);
    if (got <= 0)
      throw EReadError("Stream read error");
    at += got;
    left -= got;
    position_ += got;
  }
}

void TFileStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count <= 0)
    return;
  if (!writer_)
    throw EWriteError("Stream write error");
  const char* bytes = static_cast<const char*>(buffer);
  size_t n = static_cast<size_t>(count);
  if (pending_.size() + n > kGatherSize)
    Flush();
  if (n >= kGatherSize) {
    int64_t done = 0;
    while (done < count) {
      int64_t put = writer_->Write(bytes + done, count - done);
      if (put <= 0)
        throw EWriteError("Stream write error");
      done += put;
    }
  } else {
    pending_.insert(pending_.end(), bytes, bytes + n);
  }
  position_ += count;
  size_ = position_;
}

void TFileStream::Flush() {
  size_t done = 0;
  while (done < pending_.size()) {
    int64_t put = writer_->Write(pending_.data() + done,
                                 static_cast<int64_t>(pending_.size() - done));
    if (put <= 0)
      throw EWriteError("Stream write error");
    done += static_cast<size_t>(put);
  }
  pending_.clear();
}

bool TFileStream::SetPermissions(int mode) {
  if (!writer_)
    throw EWriteError("Stream write error");
  Flush();
  return writer_->SetPermissions(mode);
}

void TFileStream::Commit() {
  if (!writer_)
    throw EWriteError("Stream write error");
  Flush();
  bool synced = writer_->Sync();
  bool closed = writer_->Close();
  writer_.reset();
  if (!synced || !closed)
    throw EWriteError("Stream write error");
}
