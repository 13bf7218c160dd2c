#include "app/receive_pipeline.h"

#include "app/tessel_form.h"

namespace app {

std::string RemoveOverprint(std::string line) {
  auto drop_through = [&line](char c) {
    auto pos = line.find(c);
    if (pos != std::string::npos) line.erase(0, pos + 1);
  };
  drop_through('\r');
  drop_through('\f');
  drop_through('\r');
  drop_through('\f');
  return line;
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
  // A different text runs the line cutter before AppendText returns. Only the new bytes
  // are handled: a PBX that sends megabytes without a line end costs no more per block.
  BuforMemo.AppendText(bytes);
}

void TesselForm::BuforMemoChange() {
  // Our own removal of the cut lines changes the buffer again; this pass has already
  // taken every line, so that change is not new data.
  if (cutting_) return;
  cutting_ = true;
  try {
    // The buffer's lines are its text split at CR LF: all but the last are complete.
    const std::size_t complete = BuforMemo.LineCount() > 0 ? BuforMemo.LineCount() - 1 : 0;
    for (std::size_t i = 0; i < complete; ++i) {
      Memo1.Append(call_feed_.Received(RemoveOverprint(BuforMemo.Line(i))));
    }
    BuforMemo.RemoveLines(0, complete);
  } catch (...) {
    cutting_ = false;
    throw;
  }
  cutting_ = false;
  if (WriteRecordCheckBox.Checked()) WriteRecordFileAfterRx();
}

void TesselForm::WriteRecordFile() {
  record_file_.Write(Memo1);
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

void TesselForm::LoadRecordFile() { record_file_.LoadInto(Memo1); }

}  // namespace app
