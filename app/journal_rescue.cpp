// The records the journal is behind on at a stop: a full disk or a withdrawn right kept
// them in the RX window only, and a stop must not end them there.
#include <cstring>

#include "app/tessel_form.h"
#include "store/file_io.h"

namespace app {

namespace {

std::string Lines(std::size_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

}  // namespace

TesselForm::StopSave TesselForm::SaveUnwrittenAtStop() {
  StopSave result;
  record_file_.Flush();
  if (!record_file_.Behind()) return result;
  const std::string journal = ShownPath(record_file_.Path());
  std::vector<std::string> lines = record_file_.Unwritten(Memo1);
  try {
    record_file_.Write(Memo1);
    record_file_.Flush();
  } catch (const RecordFileError&) {
    // Behind() says so; LastError() names the reason.
  }
  if (!record_file_.Behind()) {
    result.outcome = StopSave::Outcome::kJournal;
    result.lines = lines.size();
    result.path = journal;
    result.message = Lines(lines.size()) + " written to the journal " + journal + " at stop.";
    return result;
  }
  lines = record_file_.Unwritten(Memo1);
  result.lines = lines.size();
  std::string reasons = record_file_.LastError();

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
  bool saved = try_beside(record_file_.Path());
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
    result.message = Lines(lines.size()) + " the journal could not take (" +
                     record_file_.LastError() + ") are kept in " + result.path + ".";
  } else {
    result.outcome = StopSave::Outcome::kLost;
    result.message = Lines(lines.size()) + " lost at stop: " + reasons + ".";
  }
  return result;
}

bool TesselForm::SaveUnwrittenAtExit() {
  ui::Dialogs& dialogs = app_.GetDialogs();
  record_file_.Flush();
  if (!record_file_.Behind()) return true;
  for (;;) {
    try {
      record_file_.Write(Memo1);
      record_file_.Flush();
    } catch (const RecordFileError&) {
      // Behind() says so.
    }
    if (!record_file_.Behind()) {
      dialogs.ClearNotice(kRecordFileNotice);
      return true;
    }
    const std::vector<std::string> lines = record_file_.Unwritten(Memo1);
    const int answer = dialogs.Ask(
        Lines(lines.size()) + " received are not in the journal yet: " + record_file_.LastError() +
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
      suggested = SideJournalPath(record_file_.Path(), env_.Now());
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
