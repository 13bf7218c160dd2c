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

void TesselForm::ShowBuffer(bool grown, std::string_view bytes) {
  // While no line ended the buffer grew by these bytes alone: appended, a PBX that sends
  // megabytes without a line end costs no more per block.
  showing_tail_ = true;
  try {
    if (grown) {
      BuforMemo.AppendText(bytes);
    } else {
      BuforMemo.SetText(collector_.Buffer());
    }
  } catch (...) {
    showing_tail_ = false;
    throw;
  }
  showing_tail_ = false;
}

void TesselForm::BuforMemoChange() {
  // The buffer window showing the collector's buffer is no new data.
  if (showing_tail_) return;
  // Set by code (the login's clearing, a connection step): its text is the unfinished
  // data from now on, cut as received data is.
  collector_.SetBuffer(BuforMemo.Text());
}

void TesselForm::WriteRecordFile() {
  if (own_collector_) collector_.SetKeepLines(KeepJournalLines);
  collector_.WriteJournal();
}

void TesselForm::WriteButtonClick() { WriteRecordFile(); }

void TesselForm::LoadJournalAtStartUp() {
  if (own_collector_) collector_.SetKeepLines(KeepJournalLines);
  // A journal left unloaded: the window and the new file beside it hold this run's lines
  // only.
  // No journal yet: the window's design-time text stays in its RX window (the first write
  // puts it at the head of the new journal); the service's journal starts with the first
  // line received, since any tool reading it would count the example lines as calls.
  collector_.LoadJournal();
}

}  // namespace app
