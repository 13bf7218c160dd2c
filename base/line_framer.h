// What a line is, for everything that reads the collector's bytes: the receive path (bytes
// from the PBX), the journal's load into the RX window and the call database's import of
// the journal. One definition, three readings of a bare CR:
//
//  - A line ends at LF. A CR right before the LF belongs to the line end, so CR LF and a
//    bare LF end a line alike, also when the CR and the LF come in different pieces.
//    A line may be empty.
//  - A bare CR (one that no LF follows) is read by the framer's CrRule:
//     kOverprint  received data: a printer returns to the start of the line, so the line
//                 is cleaned of overprinted parts (RemoveOverprint below). A CR or form
//                 feed past the two of each that the cleaning acts on stays in the line.
//     kEndsLine   the journal as the window loads it: a bare CR ends a line as CR LF does
//                 (a journal edited or written by other programs may hold any line end).
//     kInLine     the journal as the call database imports it: the journal holds lines
//                 already cleaned, and a CR still in one (the third of a received line)
//                 is a byte of it. The database keyed the line with that CR when it came
//                 in live; an import must find the same line to find it stored already.
//  - The unfinished tail (the bytes after the last line end: a prompt, a record still
//    arriving) stays in the framer, readable (Tail) for the login's prompt check, until
//    its line end comes or Finish takes it as a last line (the end of a file).
//  - An unfinished line is bounded, so that a source that never ends its lines neither
//    holds records only in memory nor grows it without bound. CutRule::kWhole (received
//    data): when a piece leaves more than the bound unfinished, all of it goes out as a
//    line as it stands, without the overprint cleaning (nothing of it is dropped); a CR at
//    its end waits for the LF that would make it a line end, and a line end that follows
//    such a cut at once ends nothing more (no empty line). CutRule::kPieces (the import):
//    while at least the bound is unfinished, its first `bound` bytes go out as a line.
//
// Lines are handed out as views, valid during the call that receives them; during that
// call LinesEnd() is the offset right after the line (after its line end, or where it was
// cut), so that a reader of a file can note where to resume. Bytes are bytes: NUL and
// 8-bit bytes pass as they came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The bound of an unfinished received line.
inline constexpr std::size_t kMaxUnfinishedLine = 64 * 1024;

// Drops overprinted parts of a line, as a printer would: everything up to and including
// the first CR, then the first form feed, then again the first CR and the first form
// feed, each step only when its character is present. A third CR or form feed stays.
// The result is a suffix of `line`.
inline std::string_view RemoveOverprint(std::string_view line) {
  for (char c : {'\r', '\f', '\r', '\f'}) {
    const auto pos = line.find(c);
    if (pos != std::string_view::npos) line.remove_prefix(pos + 1);
  }
  return line;
}

class LineFramer {
 public:
  enum class CrRule { kOverprint, kEndsLine, kInLine };
  enum class CutRule { kWhole, kPieces };

  explicit LineFramer(CrRule cr = CrRule::kOverprint, std::size_t bound = kMaxUnfinishedLine,
                      CutRule cut = CutRule::kWhole)
      : cr_(cr), cut_(cut), bound_(bound) {}

  // Takes the next bytes; calls take(std::string_view line) for every line they complete,
  // in order. An exception from take leaves the lines after it unread and the framer
  // empty.
  template <class Take>
  void Push(std::string_view bytes, Take&& take);

  // The end of the input: an unfinished line goes out as the last line (a pending CR as
  // a line end). Returns whether a line without a line end went out.
  template <class Take>
  bool Finish(Take&& take);

  // The bytes after the last line end.
  const std::string& Tail() const { return tail_; }
  // Forgets the tail, as a fresh framer would.
  void Clear() {
    tail_.clear();
    after_cut_ = false;
    lines_end_ = bytes_in_;
  }
  // How many bytes all pushes gave, and how far the lines handed out reach: the offset
  // after the line end of the last line, counted from the first byte pushed. Between
  // calls that is the start of the tail; inside take, the end of the line being taken.
  std::uint64_t BytesIn() const { return bytes_in_; }
  std::uint64_t LinesEnd() const { return lines_end_; }

 private:
  // Where the next line end begins: an LF, or with kEndsLine a CR as well.
  std::size_t FindEnd(std::string_view bytes) const {
    if (cr_ != CrRule::kEndsLine) return bytes.find('\n');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\n' || bytes[i] == '\r') return i;
    }
    return std::string_view::npos;
  }
  // Hands out a line that ends at the offset `end` (after its line end).
  template <class Take>
  void EmitLine(std::string_view line, std::uint64_t end, Take& take);
  template <class Take>
  void CutUnfinished(Take& take);

  CrRule cr_;
  CutRule cut_;
  std::size_t bound_;
  std::string tail_;
  std::uint64_t bytes_in_ = 0;
  std::uint64_t lines_end_ = 0;
  // The last line went out at the bound, not at a line end.
  bool after_cut_ = false;
};

template <class Take>
void LineFramer::EmitLine(std::string_view line, std::uint64_t end, Take& take) {
  lines_end_ = end;
  // A line end right after a cut at the bound ends that line.
  const bool skip = line.empty() && after_cut_;
  after_cut_ = false;
  if (skip) return;
  take(cr_ == CrRule::kOverprint ? RemoveOverprint(line) : line);
}

template <class Take>
void LineFramer::Push(std::string_view bytes, Take&& take) {
  bytes_in_ += bytes.size();
  try {
    if (cr_ == CrRule::kEndsLine && !tail_.empty() && tail_.back() == '\r' && !bytes.empty()) {
      // A CR that ended the last piece: a line end, with the LF that may follow it.
      tail_.pop_back();
      if (bytes.front() == '\n') bytes.remove_prefix(1);
      std::string line;
      line.swap(tail_);
      EmitLine(line, bytes_in_ - bytes.size(), take);
    }
    for (;;) {
      const std::size_t end = FindEnd(bytes);
      if (end == std::string_view::npos) break;
      std::size_t next = end + 1;
      if (bytes[end] == '\r') {
        // kEndsLine only: a CR at the end of the piece waits for the next.
        if (next == bytes.size()) break;
        if (bytes[next] == '\n') ++next;
      }
      std::string_view line = bytes.substr(0, end);
      if (!tail_.empty()) {
        tail_.append(line);
        line = tail_;
      }
      if (bytes[end] == '\n' && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      EmitLine(line, bytes_in_ - bytes.size() + next, take);
      tail_.clear();
      bytes.remove_prefix(next);
    }
    tail_.append(bytes);
    CutUnfinished(take);
    lines_end_ = bytes_in_ - tail_.size();
  } catch (...) {
    Clear();
    throw;
  }
}

template <class Take>
void LineFramer::CutUnfinished(Take& take) {
  if (cut_ == CutRule::kPieces) {
    std::size_t at = 0;
    const std::uint64_t tail_start = bytes_in_ - tail_.size();
    while (tail_.size() - at >= bound_ && bound_ > 0) {
      after_cut_ = false;
      lines_end_ = tail_start + at + bound_;
      take(std::string_view(tail_).substr(at, bound_));
      at += bound_;
    }
    tail_.erase(0, at);
    return;
  }
  if (tail_.size() <= bound_) return;
  const std::size_t keep = tail_.back() == '\r' ? 1 : 0;
  lines_end_ = bytes_in_ - keep;
  take(std::string_view(tail_).substr(0, tail_.size() - keep));
  tail_.erase(0, tail_.size() - keep);
  after_cut_ = true;
}

template <class Take>
bool LineFramer::Finish(Take&& take) {
  if (tail_.empty()) return false;
  std::string line;
  line.swap(tail_);
  const bool pending_cr = cr_ == CrRule::kEndsLine && line.back() == '\r';
  if (pending_cr) line.pop_back();
  try {
    EmitLine(line, bytes_in_, take);
  } catch (...) {
    Clear();
    throw;
  }
  after_cut_ = false;
  return !pending_cr;
}

}  // namespace base
