#include "app/collector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace app {

namespace {

// Whether something may exist at `path` (a missing directory on the way says no).
bool MayExist(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

}  // namespace

const char* Collector::StateText(State state) {
  switch (state) {
    case State::kNotConnected:
      return "Not connected";
    case State::kConnecting:
      return "Connecting";
    case State::kConnected:
      return "Connected";
    case State::kReady:
      return "Ready to receive data";
  }
  return "";
}

Collector::Collector(ui::Application& app, const Environment& env, JournalLines& lines)
    : app_(app),
      env_(env),
      lines_(lines),
      journal_(app.Loop(), env.RecordFilePath()),
      feed_(app, env) {
  journal_.OnSyncFailure = [this](const std::string& text) {
    app_.GetDialogs().ShowNotice(kRecordFileNotice, text);
  };
  journal_.OnDurable = [this] {
    if (!keep_lines_) journal_.ForgetWritten(lines_);
  };
}

void Collector::Receive(std::string_view bytes) {
  // As a receive buffer growing by these bytes: a block without a line end is still a
  // change (and a write), an empty one is none.
  if (bytes.empty()) return;
  const std::uint64_t lines_end = framer_.LinesEnd();
  framer_.Push(bytes, [this](std::string_view line) { TakeLine(line); });
  if (OnBufferChange) OnBufferChange(framer_.LinesEnd() == lines_end, bytes);
  if (JournalOn && JournalOn()) WriteJournalAfterRx();
}

void Collector::TakeLine(std::string_view line) {
  if (OnLine) OnLine(line);
  lines_.Append(feed_.Received(std::string(line)));
}

void Collector::SetBuffer(std::string_view text) {
  framer_.Clear();
  if (text.empty()) {
    if (JournalOn && JournalOn()) WriteJournalAfterRx();
    return;
  }
  framer_.Push(text, [this](std::string_view line) { TakeLine(line); });
  if (OnBufferChange) OnBufferChange(false, text);
  if (JournalOn && JournalOn()) WriteJournalAfterRx();
}

void Collector::WriteJournal() {
  journal_.Write(lines_);
  if (!keep_lines_) journal_.ForgetWritten(lines_);
  app_.GetDialogs().ClearNotice(kRecordFileNotice);
}

void Collector::WriteJournalAfterRx() {
  try {
    WriteJournal();
  } catch (const RecordFileError& e) {
    // One non-modal notice, replaced on each retry: data may keep coming for hours.
    app_.GetDialogs().ShowNotice(kRecordFileNotice, e.Message());
  }
}

bool Collector::LoadJournal() {
  const std::string journal = journal_.Path();
  std::string failure;  // names the file and the reason
  try {
    if (keep_lines_) {
      journal_.LoadInto(lines_);
    } else {
      journal_.AttachTo(lines_);
    }
    // A journal this run cannot append to (its mode, its owner, a read-only mount) is
    // left as it is like an unreadable one, rather than failing every write.
    const int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    failure = "Cannot write file " + ShownPath(journal) + " (" + std::strerror(errno) + ")";
  } catch (const RecordFileError& e) {
    failure = e.Message();
  } catch (const std::exception& e) {
    failure = "Cannot load file " + journal + " (" + e.what() + ")";
  }
  if (!MayExist(journal)) return false;  // no journal yet
  const std::string side = SideJournalPath(journal, env_.Now());
  journal_.Redirect(side);
  // The lines and the new file hold this run's lines only.
  lines_.Assign({});
  app_.GetDialogs().ShowNotice(kJournalNotLoadedNotice,
                               failure +
                                   ": the journal is left as it is; the records of this run "
                                   "are kept in " +
                                   ShownPath(side) + ".");
  return true;
}

void Collector::SetState(State state) {
  if (state_ == state) return;
  state_ = state;
  Notify({Event::Kind::kState, state, {}});
}

void Collector::Report(Event::Kind kind, std::string text) {
  Notify({kind, GetState(), std::move(text)});
}

void Collector::Notify(const Event& event) {
  for (const Observer& observer : observers_) observer(event);
}

void Collector::RequestConnect() {
  if (driver_.connect) driver_.connect();
}

void Collector::Stop() {
  if (driver_.stop) driver_.stop();
}

}  // namespace app
