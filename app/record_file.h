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
//    window goes to "<journal>.tmp" in the same directory, which is synced and then
//    renamed over the journal (and the directory synced), so a crash, a kill or a full
//    disk at any moment leaves either the old or the new journal. The file is never
//    truncated in place: without a writable directory such a write fails and says so.
// Appends are made durable with fdatasync at most once a second while they keep coming:
// the sync runs from the event loop after the append, never inside it, so a fast PBX
// does not wait on the disk.
//
// Loading splits at CR LF, bare CR and bare LF, and remembers the file as it was read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "ui/controls.h"
#include "ui/error.h"
#include "ui/event_loop.h"

namespace app {

class RecordFileError : public ui::Error {
 public:
  using ui::Error::Error;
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
  void Write(const ui::Memo& memo);
  // Replaces `memo`'s lines with the file's. Throws RecordFileError when the file is
  // missing or unreadable; `memo` is then left as it was.
  void LoadInto(ui::Memo& memo);
  // For a collector that shows no lines (headless): takes the file as it stands without
  // reading its lines and empties `memo`; the lines that `memo` gets are appended after
  // what the file holds. Throws as LoadInto does.
  void AttachTo(ui::Memo& memo);
  // After a write: empties `memo` when every line of it is in the file, so only lines not
  // yet written are held. From then on the file is never rewritten from `memo` (it holds
  // only the newest lines): when another program changed the file, the new lines are
  // appended to the file as it is then.
  void ForgetWritten(ui::Memo& memo);
  // Runs a pending fdatasync now.
  void Flush();
  // Whether an fdatasync is waiting for its turn.
  bool SyncPending() const { return sync_timer_ != 0; }

  const Stats& GetStats() const { return stats_; }

 private:
  // What the file held after our last successful write or the load: the first `lines`
  // lines of `memo` at `revision`, in `base_size` bytes, followed by `extra` bytes of the
  // lines after them that a failed append left behind.
  struct Known {
    bool valid = false;
    const ui::Memo* memo = nullptr;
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

  bool FileIsAsKnown() const;
  // Knows the file as it is now (missing: empty), for appends after it.
  void KnowFileAsItIs();
  void Append(const ui::Memo& memo);
  void Rewrite(const ui::Memo& memo);
  void Remember(const ui::Memo& memo, int fd, bool unterminated = false);
  // After a failed append: what the file holds now, or nothing known.
  void RememberFailedAppend(int fd, std::size_t pending);
  void ScheduleSync();
  void SyncNow();
  [[noreturn]] void Fail(const std::string& what, int err);

  ui::EventLoop& loop_;
  std::string path_;
  Known known_;
  Stats stats_;
  ui::EventLoop::TimerId sync_timer_ = 0;
  bool ever_synced_ = false;
  ui::Clock::time_point last_sync_{};
};

}  // namespace app
