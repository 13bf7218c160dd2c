// The collector core: one source's received bytes become lines (base::LineFramer), each
// line goes to the call database's feed (CallFeed) and to the received lines the journal
// is written from (RecordFile), and the connection's state is kept for whoever watches it.
//
// One collector is one source: a second connection gets a collector, and so a framer, of
// its own, so that two sources' half lines never meet. It owns no control: the window
// (TesselForm) wires its receive buffer window, RX window and status labels to it, and the
// headless service owns one directly and watches its events. Connecting and disconnecting
// are the connection handlers' (the window's Connect/Disconnect, Timer1 and the media's
// events): they report each change of state here, and serve the collector's requests
// (RequestConnect, Stop) through the driver they install.
//
// Everything runs on the event loop's thread; CallFeed hands lines on to the database's
// own thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/call_feed.h"
#include "app/environment.h"
#include "app/record_file.h"
#include "base/line_framer.h"
#include "ui/application.h"

namespace app {

// The key of the journal's write-failure notice.
inline constexpr const char* kRecordFileNotice = "record-file";
// The key of the notice that the journal could not be loaded and is left alone.
inline constexpr const char* kJournalNotLoadedNotice = "journal-not-loaded";

// Received lines that nobody sees (the headless service): only the journal reads them.
class LineList final : public JournalLines {
 public:
  std::size_t LineCount() const override { return lines_.size(); }
  std::string_view Line(std::size_t i) const override { return lines_[i]; }
  std::uint64_t Revision() const override { return revision_; }
  std::uint64_t LastRewrite() const override { return last_rewrite_; }
  void Append(std::string line) override {
    lines_.push_back(line);
    ++revision_;
  }
  void Assign(ui::MemoLines lines) override {
    lines_ = std::move(lines);
    last_rewrite_ = ++revision_;
  }
  void Clear() override {
    if (lines_.empty()) return;
    lines_.clear();
    last_rewrite_ = ++revision_;
  }

 private:
  ui::MemoLines lines_;
  std::uint64_t revision_ = 0;
  std::uint64_t last_rewrite_ = 0;
};

class Collector {
 public:
  // The connection's states, named by the status text the window shows for each.
  enum class State { kNotConnected, kConnecting, kConnected, kReady };
  static const char* StateText(State state);

  struct Event {
    enum class Kind {
      kState,          // the state changed to `state`
      kConnectFailed,  // an attempt ended before a connection: `text` says why
      kLoginFailed,    // the PBX's prompt did not come: the login was not sent
      kSourceError,    // the open source failed (an I/O error): `text` says why
    };
    Kind kind = Kind::kState;
    State state = State::kNotConnected;
    std::string text;
  };
  using Observer = std::function<void(const Event&)>;

  // What serves the collector's requests: the connection handlers.
  struct Driver {
    std::function<void()> connect;
    // Ends the connection for good: nothing reconnects afterwards.
    std::function<void()> stop;
  };

  // `lines`: the received lines (the RX window's, or a list nobody shows); they must
  // outlive the collector.
  Collector(ui::Application& app, const Environment& env, JournalLines& lines);
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // --- Receive path ---------------------------------------------------------------------
  // A block of the source's bytes, as received (NUL bytes already dropped): every line it
  // completes goes to the feed and the lines, then, with the journal on, to the journal.
  void Receive(std::string_view bytes);
  // The receive buffer: the bytes after the last line end (a prompt, a record arriving).
  const std::string& Buffer() const { return framer_.Tail(); }
  // The buffer set to `text` by code: cut as received data is, then written as after a
  // block (also when `text` is empty).
  void SetBuffer(std::string_view text);
  // Empties the buffer: no lines, no write.
  void ClearBuffer() { framer_.Clear(); }
  // After each change of the buffer: `grown` tells that it grew by `bytes` alone (no line
  // ended), else it is to be read again whole.
  std::function<void(bool grown, std::string_view bytes)> OnBufferChange;
  // Each received line, before it goes on (the collection's watch: records' times).
  std::function<void(std::string_view line)> OnLine;

  // --- Journal --------------------------------------------------------------------------
  // Whether received lines are written to the journal after each block.
  std::function<bool()> JournalOn;
  // Whether the received lines stay in `lines` once durable in the journal (the window
  // shows them); false for a collector nobody looks at. Set before LoadJournal.
  void SetKeepLines(bool keep) { keep_lines_ = keep; }
  bool KeepLines() const { return keep_lines_; }
  // A line that did not come from the source (the Tx line's echo): to the lines and the
  // journal's next write, not to the call database.
  void AddLocalLine(std::string line) { lines_.Append(std::move(line)); }
  // Start-up: `lines` takes the journal's lines (or, without KeepLines, the journal is
  // attached to). A journal that exists but cannot be loaded is never written by this
  // run: `lines` starts empty, the lines go to a new file beside the journal,
  // PBXSMDR-<yyyymmdd-hhmmss>.TXT, and a notice names both and the reason. Returns false
  // when there is no journal yet (`lines` is left as it was).
  bool LoadJournal();
  // Writes `lines` to the journal (throws RecordFileError).
  void WriteJournal();
  // The write after received data: a failure becomes a notice, reception goes on.
  void WriteJournalAfterRx();
  RecordFile& Journal() { return journal_; }

  // --- Records the journal is behind on, at a stop (journal_rescue.cpp) ----------------
  // What became of them.
  struct StopSave {
    enum class Outcome {
      kNothingOwed,  // the journal holds every line it was asked to write
      kJournal,      // written to the journal now
      kElsewhere,    // kept in `path`, a new file (beside the journal, or chosen)
      kLost,         // nothing could be written
    };
    Outcome outcome = Outcome::kNothingOwed;
    std::size_t lines = 0;
    std::string path;     // the file holding them (kJournal, kElsewhere)
    std::string message;  // one line for the user or the log (empty for kNothingOwed)
  };
  // A stop without a user to ask (headless): lines not yet durable go to the journal,
  // else to a new side file beside it, else to a new file in the user's state directory.
  StopSave SaveUnwrittenAtStop();
  JournalLines& Lines() { return lines_; }
  CallFeed& Feed() { return feed_; }

  // --- Connection state -----------------------------------------------------------------
  // The state; kNotConnected before the first report.
  State GetState() const { return state_.value_or(State::kNotConnected); }
  // A change of state (the same state again is no event).
  void SetState(State state);
  // A failure of the connection (kConnectFailed, kLoginFailed, kSourceError).
  void Report(Event::Kind kind, std::string text);
  // Observers are told every event, in the order they were added.
  void AddObserver(Observer observer) { observers_.push_back(std::move(observer)); }

  void SetDriver(Driver driver) { driver_ = std::move(driver); }
  // Asks the driver for a connection (as a click on Connect would).
  void RequestConnect();
  // Asks the driver to end the connection for good (a stopping service).
  void Stop();

 private:
  void Notify(const Event& event);
  void TakeLine(std::string_view line);

  ui::Application& app_;
  const Environment& env_;
  JournalLines& lines_;
  base::LineFramer framer_;
  RecordFile journal_;
  CallFeed feed_;  // after env_, which it reads
  bool keep_lines_ = true;
  std::optional<State> state_;
  std::vector<Observer> observers_;
  Driver driver_;
};

}  // namespace app
