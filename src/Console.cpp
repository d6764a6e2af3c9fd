#include "Console.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Terminal.h"
#include "platform/WideNames.h"

TStreamConsole::TStreamConsole(FILE* stream, FILE* errors,
                               std::function<int()> columns)
    : stream_(stream), errors_(errors), columns_(std::move(columns)) {
  if (!columns_ && errors_ == stderr)
    columns_ = TerminalColumns;
}

void TStreamConsole::Write(const std::string& text) {
  EraseProgress();
  errno = 0;
  if (!WriteText(stream_, text) || fflush(stream_) != 0) {
    // The first failure says why; the writes after it fail for the same.
    if (!failed_)
      lostBecause_ = errno != 0 ? strerror(errno) : "the stream refused it";
    failed_ = true;
  }
}

void TStreamConsole::Error(const std::string& text) {
  EraseProgress();
  fflush(stream_);
  WriteText(errors_, text);
  fflush(errors_);
}

bool TStreamConsole::ShowsProgress() {
  return errors_ == stderr && StandardErrorIsTerminal();
}

size_t TStreamConsole::ProgressRoom() const {
  // Asked at every redraw (ten a second at most), so a terminal that was
  // made narrower is kept to from the next line on.
  const int columns = columns_ ? columns_() : 0;
  if (columns <= 0)
    return std::string::npos;  // not known: the whole line
  return static_cast<size_t>(columns - 1);
}

void TStreamConsole::Progress(const std::string& text) {
  // Spaces cover what is left of a longer line before; no control
  // sequence is needed, so every terminal shows it the same. Neither the
  // text nor the spaces reach the terminal's last column: a line that
  // wrapped would stay on the screen at every redraw.
  const size_t room = ProgressRoom();
  const std::string shown = text.substr(0, room);
  const size_t before = std::min(progressWidth_, room);
  std::string line = "\r" + shown;
  if (before > shown.size())
    line += std::string(before - shown.size(), ' ') + "\r" + shown;
  fwrite(line.data(), 1, line.size(), errors_);
  fflush(errors_);
  progressWidth_ = shown.size();
}

void TStreamConsole::EraseProgress() {
  if (progressWidth_ == 0)
    return;
  const size_t width = std::min(progressWidth_, ProgressRoom());
  std::string blank = "\r" + std::string(width, ' ') + "\r";
  fwrite(blank.data(), 1, blank.size(), errors_);
  fflush(errors_);
  progressWidth_ = 0;
}

TProgressMeter::TProgressMeter(TConsole& console, std::function<double()> now)
    : console_(console), now_(std::move(now)) {}

void TProgressMeter::Begin(const char* stage, int64_t totalItems,
                           int64_t totalBytes) {
  stage_ = stage;
  items_ = bytes_ = 0;
  totalItems_ = totalItems;
  totalBytes_ = totalBytes;
  started_ = now_();
  Draw(started_);
}

void TProgressMeter::Advance(int64_t items, int64_t bytes) {
  items_ += items;
  bytes_ += bytes;
  double now = now_();
  if (now - drawn_ >= 0.1)
    Draw(now);
}

void TProgressMeter::Draw(double now) {
  drawn_ = now;
  console_.Progress(ProgressText(stage_, items_, totalItems_, bytes_,
                                 totalBytes_, now - started_));
}

std::string ProgressText(const char* stage, int64_t items, int64_t totalItems,
                         int64_t bytes, int64_t totalBytes, double seconds) {
  std::string text = std::string("  ") + stage + ":";
  char part[96];
  if (items > 0 || totalItems > 0) {
    snprintf(part, sizeof part, " %lld", static_cast<long long>(items));
    text += part;
    if (totalItems > 0) {
      snprintf(part, sizeof part, " of %lld",
               static_cast<long long>(totalItems));
      text += part;
    }
    text += items == 1 && totalItems <= 1 ? " entry," : " entries,";
  }
  if (bytes > 0 || totalBytes > 0) {
    snprintf(part, sizeof part, " %.1f", bytes / 1e6);
    text += part;
    if (totalBytes > 0) {
      snprintf(part, sizeof part, " of %.1f", totalBytes / 1e6);
      text += part;
    }
    text += " MB,";
  }
  snprintf(part, sizeof part, " %.1f s", seconds);
  return text + part;
}

void PrintLine(TConsole& console, const std::string& text) {
  if (!text.empty())
    console.Write(text + "\n");
}
