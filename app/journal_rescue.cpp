// The records the journal is behind on at a stop: a full disk or a withdrawn right kept
// them in the RX window only, and a stop must not end them there.
#include <cstring>

#include "app/tessel_form.h"
#include "store/file_io.h"

namespace app {

namespace {

std::string Records(std::size_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

}  // namespace

Collector::StopSave Collector::SaveUnwrittenAtStop() {
  StopSave result;
  journal_.Flush();
  if (!journal_.Behind()) return result;
  const std::string journal = ShownPath(journal_.Path());
  std::vector<std::string> lines = journal_.Unwritten(lines_);
  try {
    journal_.Write(lines_);
    journal_.Flush();
  } catch (const RecordFileError&) {
    // Behind() says so; LastError() names the reason.
  }
  if (!journal_.Behind()) {
    result.outcome = StopSave::Outcome::kJournal;
    result.lines = lines.size();
    result.path = journal;
    result.message = Records(lines.size()) + " written to the journal " + journal + " at stop.";
    return result;
  }
  lines = journal_.Unwritten(lines_);
  result.lines = lines.size();
  std::string reasons = journal_.LastError();

  // Beside the journal first, where the user looks for it; then the user's own state
  // directory, which is on another volume as often as not.
  auto try_beside = [&](const std::string& name_of) -> bool {
    try {
      const std::string path = SideJournalPath(name_of, env_.Now());
      if (const int err = WriteNewFile(path, lines)) {
        reasons += "; cannot create file " + ShownPath(path) + " (" + std::strerror(err) + ")";
        return false;
      }
      result.path = ShownPath(path);
      return true;
    } catch (const RecordFileError& e) {
      reasons += "; " + e.Message();
      return false;
    }
  };
  bool saved = try_beside(journal_.Path());
  if (!saved) {
    const std::string state_dir = env_.StateDir();
    if (state_dir.empty()) {
      reasons += "; no state directory (neither XDG_STATE_HOME nor HOME is set)";
    } else if (const int err = store::MakeDirectories(state_dir)) {
      reasons += "; cannot create the directory " + state_dir + " (" + std::strerror(err) + ")";
    } else {
      saved = try_beside(Environment::Join(state_dir, "PBXSMDR.TXT"));
    }
  }
  if (saved) {
    result.outcome = StopSave::Outcome::kElsewhere;
    result.message = Records(lines.size()) + " the journal could not take (" +
                     journal_.LastError() + ") are kept in " + result.path + ".";
  } else {
    result.outcome = StopSave::Outcome::kLost;
    result.message = Records(lines.size()) + " lost at stop: " + reasons + ".";
  }
  return result;
}

bool TesselForm::SaveUnwrittenAtExit() {
  ui::Dialogs& dialogs = app_.GetDialogs();
  RecordFile& journal = collector_.Journal();
  JournalLines& rx_lines = collector_.Lines();
  journal.Flush();
  if (!journal.Behind()) return true;
  for (;;) {
    try {
      journal.Write(rx_lines);
      journal.Flush();
    } catch (const RecordFileError&) {
      // Behind() says so.
    }
    if (!journal.Behind()) {
      dialogs.ClearNotice(kRecordFileNotice);
      return true;
    }
    const std::vector<std::string> lines = journal.Unwritten(rx_lines);
    const int answer = dialogs.Ask(
        Records(lines.size()) + " received are not in the journal yet: " + journal.LastError() +
            ".\n\nRetry the journal, save them to another file, or " + "exit without them?",
        app_.Title(), ui::MessageIcon::kWarning,
        {"Retry", "Save elsewhere...", "Exit without them"});
    if (answer == 0) continue;
    if (answer == 2) {
      lines_left_unsaved_ = lines.size();
      return true;
    }
    if (answer != 1) return false;
    std::string suggested;
    try {
      suggested = SideJournalPath(journal.Path(), env_.Now());
    } catch (const RecordFileError&) {
      suggested = Environment::Join(env_.StateDir(), "PBXSMDR.TXT");
    }
    const std::string path = dialogs.AskSaveFileName("Save the records to", ShownPath(suggested));
    if (path.empty()) continue;
    if (const int err = WriteNewFile(path, lines)) {
      // Never over an existing file: the box says so, and the question comes again.
      app_.ShowMessage("Cannot create file " + ShownPath(path) + " (" + std::strerror(err) + ").",
                       {}, ui::MessageIcon::kError);
      continue;
    }
    dialogs.ClearNotice(kRecordFileNotice);
    return true;
  }
}

}  // namespace app
