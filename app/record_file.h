// The record file (journal) "PBXSMDR.TXT": the RX window's lines, each followed by CR LF,
// bytes as received, and nothing else.
//
// Writing never puts the records already in the file at risk:
//  - Fast path: when the RX window has only grown by appended lines since the last write
//    (or the load) and the file is still exactly as we left it (same device, inode, size
//    and modification time), the new lines are appended with one write(), whatever line
//    ends the older part of the file has; this needs no right to the directory. A failed
//    append is cut back to the old size (or, if even that fails, remembered as a prefix
//    of what is to be written), so the next write appends again as soon as there is room
//    for the new lines.
//  - Otherwise (the window was edited, or another program changed the file) the whole
//    window goes to a new private temporary file in the same directory (the settings
//    files' helper: never through a link, never over an existing file), which is synced
//    and then renamed over the journal (and the directory synced), so a crash, a kill or
//    a full disk at any moment leaves either the old or the new journal. The file is
//    never truncated in place: without a writable directory such a write fails and says
//    so.
// The file appended to stays open for the next append while it is the one at the path,
// as it was left: a file replaced, moved, removed or changed under the collector is
// opened anew (or made) by the next append, as above.
// Appends are made durable with fdatasync at most once a second while they keep coming:
// the sync runs from the event loop after the append, never inside it, so a fast PBX
// does not wait on the disk. A sync that fails (or cannot open the file, or a directory
// that cannot be synced after a rename) is a failed write: the lines since the last
// durable point are written again, by a whole rewrite, at the next write.
//
// The writer knows which of the window's lines are durable in the file: at a stop, what
// is not (Unwritten) can be saved elsewhere, in a new file (WriteNewFile), so that the
// records a full disk or a withdrawn right kept in memory are not lost.
//
// Loading splits at CR LF, bare CR and bare LF (base/line_framer.h, CrRule::kEndsLine),
// and remembers the file as it was read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/controls.h"
#include "ui/error.h"
#include "ui/event_loop.h"
#include "ui/memo_lines.h"

namespace app {

class RecordFileError : public ui::Error {
 public:
  using ui::Error::Error;
};

// No file name could be found for a side file (a directory that cannot be searched, or
// every name taken).
class SideFileNameError : public RecordFileError {
 public:
  using RecordFileError::RecordFileError;
};

// "PBXSMDR-<yyyymmdd-hhmmss>.TXT" beside `journal`, at local time `now`; a name already
// taken (a restart within the second) gets a counter, so no earlier file is replaced.
// The search is bounded; a name that cannot be looked up (EACCES) ends it. Throws
// SideFileNameError naming the directory and the reason.
std::string SideJournalPath(const std::string& journal, std::chrono::system_clock::time_point now);

// Writes `lines`, each followed by CR LF, into a new file at `path` (never over an
// existing one, never through a link) and makes it durable. Returns 0, else the errno
// value of the failed step; a file it could not finish is removed (one whose directory
// could not be synced stays).
int WriteNewFile(const std::string& path, const std::vector<std::string>& lines);

// `path` made absolute for messages (as it is when that fails).
std::string ShownPath(const std::string& path);

// The lines a journal is written from, in order: the RX window's, or a list nobody sees.
// Its revisions tell lines appended since a point (LastRewrite() <= that revision) from
// lines changed in place.
class JournalLines {
 public:
  virtual ~JournalLines() = default;
  virtual std::size_t LineCount() const = 0;
  // Valid until the next change other than an append.
  virtual std::string_view Line(std::size_t i) const = 0;
  // Counts every change; LastRewrite() is the last that was not an append.
  virtual std::uint64_t Revision() const = 0;
  virtual std::uint64_t LastRewrite() const = 0;
  virtual void Append(std::string line) = 0;
  // Replaces every line (a rewrite).
  virtual void Assign(ui::MemoLines lines) = 0;
  // Empties (lines written and let go).
  virtual void Clear() = 0;
};

// The lines of a text control (the RX window), as a journal reads them.
class MemoJournalLines final : public JournalLines {
 public:
  explicit MemoJournalLines(ui::Memo& memo) : memo_(memo) {}
  std::size_t LineCount() const override { return memo_.LineCount(); }
  std::string_view Line(std::size_t i) const override { return memo_.Line(i); }
  std::uint64_t Revision() const override { return memo_.Revision(); }
  std::uint64_t LastRewrite() const override { return memo_.LastRewrite(); }
  void Append(std::string line) override { memo_.Append(std::move(line)); }
  void Assign(ui::MemoLines lines) override { memo_.AssignLines(std::move(lines)); }
  void Clear() override { memo_.Clear(); }

 private:
  ui::Memo& memo_;
};

class RecordFile {
 public:
  // Counters for tests and benchmarks.
  struct Stats {
    std::uint64_t appends = 0, rewrites = 0, syncs = 0, failures = 0;
  };

  RecordFile(ui::EventLoop& loop, std::string path);
  // Makes appended data durable before the file is let go.
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  const std::string& Path() const { return path_; }
  // From now on the window's lines go to `path` instead (nothing is known of it yet).
  void Redirect(std::string path);

  // Brings the file in line with `memo`'s lines. Throws RecordFileError naming the file.
  void Write(const JournalLines& memo);
  // Replaces `memo`'s lines with the file's. Throws RecordFileError when the file is
  // missing or unreadable; `memo` is then left as it was.
  void LoadInto(JournalLines& memo);
  // For a collector that shows no lines (headless): takes the file as it stands without
  // reading its lines and empties `memo`; the lines that `memo` gets are appended after
  // what the file holds. Throws as LoadInto does.
  void AttachTo(JournalLines& memo);
  // After a write: empties `memo` when every line of it is durable in the file, so only
  // lines not yet written and synced are held. From then on the file is never rewritten from `memo`
  // (it holds only the newest lines): when another program changed the file, the new lines are
  // appended to the file as it is then.
  void ForgetWritten(JournalLines& memo);
  // Runs a pending fdatasync now. A failure makes the writer Behind().
  void Flush();
  // Whether lines it was asked to write may be missing from the disk: the last Write
  // failed, or a sync failed since. LastError() then names the file and the reason.
  bool Behind() const { return behind_; }
  const std::string& LastError() const { return last_error_; }
  // The lines of `memo` that are not known to be durable in the file: those after the
  // last durable point when `memo` has only grown since, else all of them.
  std::vector<std::string> Unwritten(const JournalLines& memo) const;
  // Reports a sync that failed on the event loop (it has no caller to throw to); the
  // text names the file and the reason.
  std::function<void(const std::string&)> OnSyncFailure;
  // Called after a sync on the event loop made the lines written so far durable.
  std::function<void()> OnDurable;
  // Whether an fdatasync is waiting for its turn.
  bool SyncPending() const { return sync_timer_ != 0; }

  const Stats& GetStats() const { return stats_; }

 private:
  // What the file held after our last successful write or the load: the first `lines`
  // lines of `memo` at `revision`, in `base_size` bytes, followed by `extra` bytes of the
  // lines after them that a failed append left behind.
  struct Known {
    bool valid = false;
    const JournalLines* memo = nullptr;
    std::uint64_t revision = 0;
    std::size_t lines = 0;
    // The file's last line has no line end: an append starts with one.
    bool unterminated = false;
    // `memo` holds only lines after those the file held: the file is only appended to.
    bool partial = false;
    off_t base_size = 0;
    std::size_t extra = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
  };

  // Lines of a memo up to a point: what is durable, or what the next sync makes so.
  struct Mark {
    bool valid = false;
    const JournalLines* memo = nullptr;
    std::uint64_t revision = 0;
    std::size_t lines = 0;
  };

  bool FileIsAsKnown() const;
  void WriteUnguarded(const JournalLines& memo);
  Mark KnownMark() const { return {known_.valid, known_.memo, known_.revision, known_.lines}; }
  // Removes temporary files that killed rewrites of `target` left behind.
  static void RemoveLeftovers(const std::string& target);
  // Knows the file as it is now (missing: empty), for appends after it.
  void KnowFileAsItIs();
  void Append(const JournalLines& memo);
  void CloseAppendFile();
  void Rewrite(const JournalLines& memo);
  void Remember(const JournalLines& memo, int fd, bool unterminated = false);
  // After a failed append: what the file holds now, or nothing known.
  void RememberFailedAppend(int fd, std::size_t pending);
  void ScheduleSync();
  // Whether the sync succeeded; a failure is counted and remembered.
  bool SyncNow();
  std::string FailureText(const std::string& what, int err) const;
  [[noreturn]] void Fail(const std::string& what, int err);

  ui::EventLoop& loop_;
  std::string path_;
  // Kept open after an append: the file known_ describes.
  int append_fd_ = -1;
  Known known_;
  Stats stats_;
  ui::EventLoop::TimerId sync_timer_ = 0;
  bool sync_at_once_ = false;       // the waiting sync is due now, not at the end of a period
  std::size_t unsynced_bytes_ = 0;  // appended since the last sync
  bool ever_synced_ = false;
  Mark durable_;
  Mark to_sync_;  // what the waiting sync makes durable
  bool behind_ = false;
  std::string last_error_;
  ui::Clock::time_point last_sync_{};
};

}  // namespace app
