#include "app/receive_pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "app/tessel_form.h"
#include "store/file_io.h"

namespace app {

void EchoMask::Arm(const std::string& secret) {
  secret_ = secret;
  matched_ = 0;
}

void EchoMask::Apply(char* data, std::size_t size) {
  // The bytes of this block that the run matched so far: given back when the run breaks
  // off, since they were not the password but a record's own text.
  std::size_t in_block = 0;
  auto give_back = [&](std::size_t end) {
    for (std::size_t k = 0; k < in_block; ++k) {
      data[end - in_block + k] = secret_[matched_ - in_block + k];
    }
    in_block = 0;
    matched_ = 0;
  };
  for (std::size_t i = 0; i < size && Armed(); ++i) {
    if (data[i] == '\r' || data[i] == '\n') {
      give_back(i);
      Disarm();
      break;
    }
    if (data[i] != secret_[matched_]) {
      give_back(i);
      if (data[i] != secret_[0]) continue;
    }
    data[i] = '#';
    ++in_block;
    if (++matched_ == secret_.size()) Disarm();
  }
}

std::vector<std::string> DesignTimeRxLines() {
  return {
      "Dravik - SMDR call record collector for Panasonic PBX",
      "Copyright (c) Orvane. All rights reserved.",
      "",
      "This window shows the call records (SMDR) received from the PBX, one call per line.",
      "Records arrive over the COM port (RS232) or the ETH port (telnet) chosen below.",
      "With \"Write data to file after any Rx\" on, every record received is kept in the",
      "file PBXSMDR.TXT, which is loaded back into this window at the next start.",
      "While no connection is up, this window can be edited; the Write button saves it.",
      "\"Set typical Panasonic PBX config.\" fills in the usual settings of the PBX.",
      "For support and updates please visit the Orvane web site (link above).",
      "",
      "Below are example of data from Panasonic PBX (KX-NCP500):",
      "Date     Time    Ext   CO   Dial Number                                        Ring "
      "Duration Cost        Acc code   CD  ",
      std::string(120, '-'),
      "06/11/13 13:36     108 0003 <D>581234567<I>876543210                           0'00 "
      "00:00'51 EUR00000.00            TR  ",
      "06/11/13 13:38     101 0001 <I>612345678                                       0'05 "
      "00:02'14                            ",
      "06/11/13 13:41     112 0002 0048225551234                                      0'00 "
      "00:05'03 EUR00000.45 1234       AN  ",
      "06/11/13 13:44     105 0004 <I>221234567                                       0'12 "
      "00:00'00                        NA  ",
      "06/11/13 13:47     108 0001 123                                                0'00 "
      "00:00'37                            ",
      "06/11/13 13:52     103 0003 <D>581234568<I>504123456                           0'03 "
      "00:11'26 EUR00001.20            TR  ",
  };
}

void TesselForm::AppendReceived(std::string_view bytes) {
  // As the receive buffer's text growing by these bytes would: a block without a line end
  // still runs the cutter once, an empty one does not.
  if (bytes.empty()) return;
  CutReceived(bytes, /*shown=*/false);
}

void TesselForm::AddRxLine(std::string line) { Memo1.Append(call_feed_.Received(std::move(line))); }

void TesselForm::CutReceived(std::string_view bytes, bool shown) {
  const std::uint64_t lines_end = framer_.LinesEnd();
  framer_.Push(bytes, [this](std::string_view line) { AddRxLine(std::string(line)); });
  // The buffer window shows the unfinished tail. While no line ended, it grew by these
  // bytes alone: appended, a PBX that sends megabytes without a line end costs no more
  // per block.
  showing_tail_ = true;
  try {
    if (framer_.LinesEnd() == lines_end) {
      if (!shown) BuforMemo.AppendText(bytes);
    } else {
      BuforMemo.SetText(framer_.Tail());
    }
  } catch (...) {
    showing_tail_ = false;
    throw;
  }
  showing_tail_ = false;
  if (WriteRecordCheckBox.Checked()) WriteRecordFileAfterRx();
}

void TesselForm::BuforMemoChange() {
  // The buffer window showing the framer's tail is no new data.
  if (showing_tail_) return;
  // The buffer was set by code (the login's clearing, a connection step): its text is
  // the unfinished data from now on, cut as received data is.
  framer_.Clear();
  const std::string text = BuforMemo.Text();
  if (text.empty()) {
    if (WriteRecordCheckBox.Checked()) WriteRecordFileAfterRx();
    return;
  }
  CutReceived(text, /*shown=*/true);
}

void TesselForm::WriteRecordFile() {
  record_file_.Write(Memo1);
  if (!KeepJournalLines) record_file_.ForgetWritten(Memo1);
  app_.GetDialogs().ClearNotice(kRecordFileNotice);
}

void TesselForm::WriteRecordFileAfterRx() {
  try {
    WriteRecordFile();
  } catch (const RecordFileError& e) {
    // One non-modal notice, replaced on each retry: data may keep coming for hours.
    app_.GetDialogs().ShowNotice(kRecordFileNotice, e.Message());
  }
}

void TesselForm::WriteButtonClick() { WriteRecordFile(); }

void TesselForm::LoadRecordFile() {
  if (KeepJournalLines) {
    record_file_.LoadInto(Memo1);
  } else {
    record_file_.AttachTo(Memo1);
  }
}

namespace {

// Whether something may exist at `path` (a missing directory on the way says no).
bool MayExist(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

}  // namespace

void TesselForm::LoadJournalAtStartUp() {
  const std::string journal = record_file_.Path();
  std::string failure;  // names the file and the reason
  try {
    LoadRecordFile();
    // A journal this run cannot append to (its mode, its owner, a read-only mount) is
    // left as it is like an unreadable one, rather than failing every write.
    const int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    failure = "Cannot write file " + ShownPath(journal) + " (" + std::strerror(errno) + ")";
  } catch (const RecordFileError& e) {
    failure = e.Message();
  } catch (const std::exception& e) {
    failure = "Cannot load file " + journal + " (" + e.what() + ")";
  }
  if (!MayExist(journal)) return;  // no journal yet: the design-time text stays
  const std::string side = SideJournalPath(journal, env_.Now());
  record_file_.Redirect(side);
  // The window and the new file hold this run's lines only.
  Memo1.SetLines({});
  app_.GetDialogs().ShowNotice(kJournalNotLoadedNotice,
                               failure +
                                   ": the journal is left as it is; the records of this run "
                                   "are kept in " +
                                   ShownPath(side) + ".");
}

}  // namespace app
