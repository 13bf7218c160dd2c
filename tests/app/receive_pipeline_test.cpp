/*
 * Tests the receive path of the main window without a connection, feeding blocks straight to
 * AppendReceived. Each block is cut into lines for the RX window (Memo1), cleaned of overprint,
 * and its unfinished tail is kept in BuforMemo, with a cap on how long that tail may grow.
 * EchoMask is checked on its own as the filter that hides a password echo. The remaining tests
 * cover the journal the window keeps on disk. It is appended to while it matches the window and
 * rewritten whole through a temporary file otherwise. It is synced by time and by volume, and
 * failures give one notice instead of a modal message. Cases with other owners, full disks or
 * killed writers run in a child process or under a file-size limit.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "app/receive_pipeline.h"
#include "app_fixture.h"
#include "tests/common/other_user.h"

namespace app::testing {
namespace {

// Returns only the lines added after the first `before`, since a new form may already hold
// design-time text.
std::vector<std::string> AppendedLines(const TesselForm& f, std::size_t before) {
  const std::vector<std::string> lines = f.Memo1.Lines();
  return {lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()};
}

// Every record is 120 characters: fixed text, the last digit of n, then blanks. With CR LF it
// takes 122 bytes.
std::string Record(int n) {
  std::string r = "06/11/13 13:36     108 0003 <D>58123456" + std::to_string(n % 10);
  r.resize(120, ' ');
  return r;
}

using test_support::FileSizeLimit;

// Holds the blocks fed in order, the lines they must add, and the text left unfinished afterwards.
struct CutterCase {
  const char* name;
  std::vector<std::string> blocks;
  std::vector<std::string> appended;
  std::string rest;
};

TEST_F(AppTest, LineCutterCutsCleansAndKeepsTheTail) {
  std::string records;
  for (int i = 0; i < 17; ++i) records += Record(i) + "\r\n";
  std::vector<std::string> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(Record(i));

  // The last case works out as 2048 bytes / 122 = 16 whole records (1952 bytes), leaving 96 bytes
  // of the 17th. In the 64 KiB cut, 40000 + 30002 bytes pass the limit, so everything waiting
  // becomes one line, CR and all, without overprint cleaning.
  const CutterCase cases[] = {
      {"line completed by a later block", {"AB", "C\r\nDE"}, {"ABC"}, "DE"},
      {"empty line kept", {"X\r\n\r\n"}, {"X", ""}, ""},
      {"CR drops what it returns over", {"old\rnew\r\n"}, {"new"}, ""},
      {"form feed then CR", {"a\fb\rc\r\n"}, {"c"}, ""},
      {"third CR stays", {"a\rb\rc\rd\r\n"}, {"c\rd"}, ""},
      {"third form feed stays", {"a\fb\fc\fd\r\n"}, {"c\fd"}, ""},
      {"prompt without line end stays", {"-"}, {}, "-"},
      {"CR and LF in different blocks", {"ab\r", "\ncd"}, {"ab"}, "cd"},
      {"bare LF ends a line", {"a\nb\r\n"}, {"a", "b"}, ""},
      {"LF-only stream across blocks",
       {"r1\nr2\nha", "lf\n", "\nr"},
       {"r1", "r2", "half", ""},
       "r"},
      {"LF line cleaned of overprint", {"old\rnew\n", "a\fb\rc\n"}, {"new", "c"}, ""},
      {"bare LF inside a CR LF block", {"p\nq\r\nr\ns"}, {"p", "q", "r"}, "s"},
      {"unfinished line cut at 64 KiB as it stands",
       {std::string(40000, 'x'), std::string(30000, 'y') + "\rz", "tail"},
       {std::string(40000, 'x') + std::string(30000, 'y') + "\rz"},
       "tail"},
      {"a CR at the cut waits for its LF",
       {std::string(70000, 'x') + "\r", "\nnext\r\n"},
       {std::string(70000, 'x'), "next"},
       ""},
      {"bytes pass unchanged",
       {std::string("a\0b\xe9\xff\r\n", 7)},
       {std::string("a\0b\xe9\xff", 5)},
       ""},
      {"2048-byte block of 122-byte records",
       {records.substr(0, 2048)},
       sixteen,
       Record(16).substr(0, 96)},
  };
  // Each case gets a new form so no tail carries over from the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TesselForm& f = MakeForm();
    std::size_t before = f.Memo1.LineCount();
    for (const auto& b : c.blocks) f.AppendReceived(b);
    EXPECT_EQ(AppendedLines(f, before), c.appended);
    EXPECT_EQ(f.BuforMemo.Text(), c.rest);
  }
  // No case may raise a modal message.
  EXPECT_TRUE(dialogs.messages.empty());
}

// The journal already exists and is loaded at start-up, so the window starts with "old".
TEST_F(AppTest, StreamWithoutLineEndsIsJournaledAndBoundedInMemory) {
  WriteFile(JournalPath(), "old\r\n");
  TesselForm& f = MakeForm();
  f.FormCreate();
  f.WriteRecordCheckBox.SetChecked(true);
  const std::string block(1000, 'g');
  std::size_t most = 0;
  // The buffer is cut at a block boundary once it passes the limit. With 64 KiB (65 536), 65
  // blocks stay under and the 66th pushes it over, so each piece is 66 000 bytes.
  for (int i = 0; i < 300; ++i) {
    f.AppendReceived(block);
    most = std::max(most, f.BuforMemo.Text().size());
  }
  EXPECT_LE(most, kMaxUnfinishedLine + block.size());
  // 300 000 bytes: four pieces of 66 000 cut and journaled, 36 000 still waiting.
  std::vector<std::string> expected{"old"};
  for (int i = 0; i < 4; ++i) expected.push_back(std::string(66000, 'g'));
  EXPECT_EQ(f.Memo1.Lines(), expected);
  EXPECT_EQ(ReadFile(JournalPath()), JournalBytes(expected));
  EXPECT_EQ(f.BuforMemo.Text().size(), 36000u);
}

// An armed mask hides a run of the password's letters in order, across calls, and disarms at the
// next line end. It masks only one whole echo.
TEST_F(AppTest, EchoMaskHidesOnlyThePasswordUpToTheLineEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    std::string shown;
  };
  const Case cases[] = {
      {"plain echo", {"KVTPNRD\r\n"}, "#######\r\n"},
      {"echo in pieces", {"KVT", "PN", "RD\r\n"}, "#######\r\n"},
      {"text around the echo", {"> KVTPNRD ok"}, "> ####### ok"},
      {"same letters after the line end stay", {"KV\nKVTPNRD\r\n"}, "KV\nKVTPNRD\r\n"},
      {"a record holding the letters scattered stays",
       {"<I>JAN NOVAK VT PN RD\r\n"},
       "<I>JAN NOVAK VT PN RD\r\n"},
      {"a run broken off is given back", {"KVTX KVTPNRD\r\n"}, "KVTX #######\r\n"},
      {"a record after a whole echo stays", {"KVTPNRDKVTPNRD\r\n"}, "#######KVTPNRD\r\n"},
      {"no echo: the next line is untouched",
       {"\r\n06/11/13 KVTPNRD\r\n"},
       "\r\n06/11/13 KVTPNRD\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoMask mask;
    mask.Arm("KVTPNRD");
    std::string shown;
    for (std::string b : c.blocks) {
      mask.Apply(b.data(), b.size());
      shown += b;
    }
    EXPECT_EQ(shown, c.shown);
    // A line end seen while armed must have disarmed the mask.
    EXPECT_FALSE(mask.Armed() && shown.find_first_of("\r\n") != std::string::npos);
  }
  // An unarmed mask changes nothing, and arming with an empty text leaves it unarmed.
  EchoMask unarmed;
  std::string record = "KVTPNRD";
  unarmed.Apply(record.data(), record.size());
  EXPECT_EQ(record, "KVTPNRD");
  unarmed.Arm("");
  EXPECT_FALSE(unarmed.Armed());
}

// Only the first two CRs and the first two form feeds act. Each drops itself and the text before
// it, so in the mixed case the cut falls after the fourth mark. A third CR or form feed stays in
// the text.
TEST_F(AppTest, RemoveOverprintActsOnTwoOfEach) {
  EXPECT_EQ(RemoveOverprint("plain"), "plain");
  EXPECT_EQ(RemoveOverprint("a\rb\fc\rd\fe\rf\fg"), "e\rf\fg");
  EXPECT_EQ(RemoveOverprint("a\f\f\fb"), "\fb");
}

// The design-time sample records match Record()'s width of 120.
TEST_F(AppTest, DesignTimeRecordsAre120Wide) {
  auto lines = DesignTimeRxLines();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[11], "Below are example of data from Panasonic PBX (KX-NCP500):");
  for (std::size_t i = 12; i < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 120u) << i;
}

// The journal always equals the window's lines ended by CR LF, without the unfinished tail. Three
// rewrites are counted: making the file, the user's edit and the foreign change.
TEST_F(AppTest, JournalHoldsTheWholeRxWindowAfterEveryBlock) {
  TesselForm& f = MakeForm();
  f.FormCreate();  // no journal: the design-time text stays
  ASSERT_EQ(f.Memo1.Lines(), DesignTimeRxLines());
  f.AppendReceived("r1\r\n");
  EXPECT_FALSE(std::filesystem::exists(JournalPath())) << "option off: nothing written";

  f.WriteRecordCheckBox.SetChecked(true);
  f.AppendReceived("r2\r\nr3\r\nhalf");
  auto expected = DesignTimeRxLines();
  for (auto l : {"r1", "r2", "r3"}) expected.push_back(l);
  EXPECT_EQ(ReadFile(JournalPath()), JournalBytes(expected));

  // The NUL is kept in the buffer as "\0x", which the later CR LF turns into a line.
  f.AppendReceived(std::string(" done\r\n\0x", 9));  // NUL passes as a byte
  expected.push_back("half done");
  EXPECT_EQ(ReadFile(JournalPath()), JournalBytes(expected));
  EXPECT_EQ(f.GetRecordFile().GetStats().appends, 1u) << "the second block appended";

  // The user deletes the notice lines while disconnected: the next write rewrites.
  expected.erase(expected.begin(), expected.begin() + 11);
  f.Memo1.UserSetLines(expected);
  f.AppendReceived("\r\n");
  expected.push_back(std::string("\0x", 2));
  EXPECT_EQ(ReadFile(JournalPath()), JournalBytes(expected));

  // Another program changes the file: it is rewritten from the window, not appended to.
  { std::ofstream(JournalPath(), std::ios::app) << "foreign\r\n"; }
  f.AppendReceived("r4\r\n");
  expected.push_back("r4");
  EXPECT_EQ(ReadFile(JournalPath()), JournalBytes(expected));
  EXPECT_EQ(f.GetRecordFile().GetStats().rewrites, 3u);
  EXPECT_FALSE(std::filesystem::exists(JournalPath() + ".tmp"));
}

// A rewrite goes through a symbolic link to its target and leaves the link in place.
TEST_F(AppTest, RewriteKeepsAJournalLinkPointingWhereTheUserPutIt) {
  TempDir elsewhere;
  WriteFile(elsewhere / "journal.txt", "a\r\n");
  std::filesystem::create_symlink(elsewhere / "journal.txt", JournalPath());
  TesselForm& f = MakeForm();
  f.FormCreate();
  f.Memo1.UserSetLines({"b"});
  f.WriteButton.Click();
  EXPECT_TRUE(std::filesystem::is_symlink(JournalPath()));
  EXPECT_EQ(ReadFile(elsewhere / "journal.txt"), "b\r\n");
}

// The Write button writes even with the record option off. Its failure, with a regular file as the
// directory, is a modal message naming the path.
TEST_F(AppTest, WriteButtonWritesAtOnceAndReportsFailure) {
  TesselForm& f = MakeForm();
  f.AppendReceived("r1\r\n");
  f.WriteButton.Click();
  auto expected = DesignTimeRxLines();
  expected.push_back("r1");
  EXPECT_EQ(ReadFile(JournalPath()), JournalBytes(expected));

  WriteFile(work_dir / "blocker", "x");
  TesselForm& g = MakeForm(work_dir / "blocker");
  application.Guarded([&] { g.WriteButton.Click(); });
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_NE(dialogs.messages[0].text.find("Cannot create file " + (work_dir / "blocker") +
                                          "/PBXSMDR.TXT"),
            std::string::npos)
      << dialogs.messages[0].text;
}

struct LoadCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> lines;
};

// Loading splits at CR LF, at a lone CR and at a lone LF, and keeps a last line without an end.
// The big case puts the CR as the last of the first 1 MiB and the LF after it, and the pair must
// still count once.
TEST_F(AppTest, StartUpLoadsTheJournalSplitAtEveryLineEnd) {
  const LoadCase cases[] = {
      {"three lines", "a\r\nb\r\nc\r\n", {"a", "b", "c"}},
      {"bare CR and LF, no final end", "a\rb\nc", {"a", "b", "c"}},
      {"empty lines", "a\r\n\r\nb\n\r\n", {"a", "", "b", ""}},
      {"empty file", "", {}},
      {"CR LF across the read chunk",
       std::string((1 << 20) - 1, 'x') + "\r\ny\r\n",
       {std::string((1 << 20) - 1, 'x'), "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(JournalPath(), c.bytes);
    TesselForm& f = MakeForm();
    f.FormCreate();
    EXPECT_EQ(f.Memo1.Lines(), c.lines);
  }
  EXPECT_TRUE(dialogs.messages.empty());
}

// Without kept journal lines the window starts empty. Appends still follow the old bytes as they
// are, first giving a line end to a last line that has none.
TEST_F(AppTest, CollectorThatHoldsNoJournalLinesAppendsExactlyAsOneThatLoadedThem) {
  struct Case {
    const char* name;
    std::string old;
    std::string after;  // the old bytes untouched, the new lines ended by CR LF
  };
  const Case cases[] = {
      {"written form", "a\r\nb\r\n", "a\r\nb\r\nc\r\nd\r\n"},
      {"LF line ends", "a\nb\n", "a\nb\nc\r\nd\r\n"},
      {"CR line ends", "a\rb\r", "a\rb\rc\r\nd\r\n"},
      {"last line without an end", "a\r\nb", "a\r\nb\r\nc\r\nd\r\n"},
      {"empty file", "", "c\r\nd\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(JournalPath(), c.old);
    TesselForm& f = MakeForm();
    f.KeepJournalLines = false;
    f.FormCreate();
    EXPECT_EQ(f.Memo1.LineCount(), 0u);
    f.WriteRecordCheckBox.SetChecked(true);
    f.AppendReceived("c\r\n");
    f.AppendReceived("d\r\n");
    EXPECT_EQ(ReadFile(JournalPath()), c.after);
    EXPECT_EQ(f.GetRecordFile().GetStats().rewrites, 0u);
    // Written lines are held until they are durable, then no more.
    EXPECT_GT(f.Memo1.LineCount(), 0u);
    // After the one-second sync the written lines are durable and leave the window.
    loop.AdvanceBy(ui::Millis(1000));
    EXPECT_EQ(f.Memo1.LineCount(), 0u);
  }
}

// The first write creates the journal, so it counts as the single rewrite checked later.
TEST_F(AppTest, CollectorThatHoldsNoJournalLinesNeverRewritesTheJournalFromThem) {
  // No journal at start: the first write makes it with the design-time text, as always.
  TesselForm& f = MakeForm();
  f.KeepJournalLines = false;
  f.FormCreate();
  f.WriteRecordCheckBox.SetChecked(true);
  f.AppendReceived("r1\r\n");
  std::string expected = JournalBytes(DesignTimeRxLines()) + "r1\r\n";
  EXPECT_EQ(ReadFile(JournalPath()), expected);
  EXPECT_EQ(f.Memo1.LineCount(), 0u);

  // Another program appends (without a line end): the new lines go after its bytes.
  {
    std::ofstream out(JournalPath(), std::ios::binary | std::ios::app);
    out << "other";
  }
  f.AppendReceived("r2\r\n");
  loop.AdvanceBy(ui::Millis(1000));  // the sync that makes them durable
  expected += "other\r\nr2\r\n";
  EXPECT_EQ(ReadFile(JournalPath()), expected);

  // The journal is moved away: a new one holds the lines from then on.
  std::filesystem::rename(JournalPath(), JournalPath() + ".old");
  f.AppendReceived("r3\r\n");
  loop.AdvanceBy(ui::Millis(1000));  // the sync that makes them durable
  EXPECT_EQ(ReadFile(JournalPath()), "r3\r\n");
  EXPECT_EQ(ReadFile(JournalPath() + ".old"), expected);
  EXPECT_EQ(f.GetRecordFile().GetStats().rewrites, 1u);  // the first write only

  // A failed write keeps the lines until one succeeds.
  std::filesystem::remove(JournalPath());
  std::filesystem::create_directory(JournalPath());
  f.AppendReceived("r4\r\n");
  EXPECT_EQ(f.Memo1.Lines(), std::vector<std::string>{"r4"});
  std::filesystem::remove(JournalPath());
  f.AppendReceived("r5\r\n");
  loop.AdvanceBy(ui::Millis(1000));  // the sync that makes them durable
  EXPECT_EQ(ReadFile(JournalPath()), "r4\r\nr5\r\n");
  EXPECT_EQ(f.Memo1.LineCount(), 0u);
}

// With the journal loaded, its lines are already on disk, so two appends and no rewrite follow
// whatever line ends it had. Reloading proves the appended bytes split back into the same lines.
TEST_F(AppTest, FirstBlocksAfterStartUpAppendWhateverTheJournalsLineEnds) {
  struct Case {
    const char* name;
    std::string old;
    std::string after;  // the old bytes untouched, the new lines ended by CR LF
  };
  const Case cases[] = {
      {"written form", "a\r\nb\r\n", "a\r\nb\r\nc\r\nd\r\n"},
      {"LF line ends", "a\nb\n", "a\nb\nc\r\nd\r\n"},
      {"CR line ends", "a\rb\r", "a\rb\rc\r\nd\r\n"},
      {"last line without an end", "a\r\nb", "a\r\nb\r\nc\r\nd\r\n"},
      {"empty file", "", "c\r\nd\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(JournalPath(), c.old);
    TesselForm& f = MakeForm();
    f.FormCreate();
    f.WriteRecordCheckBox.SetChecked(true);
    f.AppendReceived("c\r\n");
    f.AppendReceived("d\r\n");
    EXPECT_EQ(ReadFile(JournalPath()), c.after);
    EXPECT_EQ(f.GetRecordFile().GetStats().appends, 2u);
    EXPECT_EQ(f.GetRecordFile().GetStats().rewrites, 0u);
    // Loaded again, the file gives the window's lines.
    const std::vector<std::string> lines = f.Memo1.Lines();
    TesselForm& g = MakeForm();
    g.FormCreate();
    EXPECT_EQ(g.Memo1.Lines(), lines);
  }
}

// The journal's directory and files as the unprivileged collector below meets them.
void OpenTestDirsTo(const std::vector<std::string>& dirs, mode_t mode) {
  for (const auto& d : dirs) ASSERT_EQ(::chmod(d.c_str(), mode), 0) << d;
}

// Flattens notices and the message count into text, so the child process can report through its
// output.
std::string Notices(const ui::RecordingDialogs& dialogs) {
  std::string s;
  for (const auto& [key, text] : dialogs.notices) s += "notice " + key + ": " + text + "\n";
  s += "messages: " + std::to_string(dialogs.messages.size()) + "\n";
  return s;
}

// The journal is made unreadable for the child's user, and the work directory open to all, so a
// side file can be made there. The journal must stay byte for byte as it was.
TEST_F(AppTest, UnreadableJournalIsLeftAloneAndThisRunGoesToANewFileBesideIt) {
  const std::string old = "old1\r\nold2\r\n";
  WriteFile(JournalPath(), old);
  ASSERT_EQ(::chmod(JournalPath().c_str(), 0600), 0);  // root's, unreadable for the collector
  OpenTestDirsTo({program_dir.path(), registry_dir.path()}, 0755);
  OpenTestDirsTo({work_dir.path()}, 0777);

  const auto run = test_support::RunAsNobody([&](std::string& out) {
    TesselForm& f = MakeForm();
    f.FormCreate();
    out += "window lines: " + std::to_string(f.Memo1.LineCount()) + "\n";
    f.WriteButton.Click();  // the Write button does not touch the journal either
    f.WriteRecordCheckBox.SetChecked(true);
    f.AppendReceived("r1\r\nr2\r\n");
    f.AppendReceived("r3\r\n");
    out += Notices(dialogs);
    return 0;
  });
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(ReadFile(JournalPath()), old);

  // Named after the start-up time on the wall clock, in local time.
  const std::time_t start = 1'700'000'000;
  std::tm local{};
  localtime_r(&start, &local);
  char name[64];
  std::strftime(name, sizeof name, "PBXSMDR-%Y%m%d-%H%M%S.TXT", &local);
  EXPECT_EQ(ReadFile(work_dir / name), "r1\r\nr2\r\nr3\r\n") << run.output;
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(work_dir.path())) {
    files += e.path().filename().string().rfind("PBXSMDR", 0) == 0;
  }
  // Any other file starting with PBXSMDR would mean a second side file or a leftover.
  EXPECT_EQ(files, 2u) << "the journal and the new file only";

  EXPECT_NE(run.output.find("window lines: 0\n"), std::string::npos) << run.output;
  const std::string notice = std::string("notice ") + kJournalNotLoadedNotice + ": ";
  const std::size_t at = run.output.find(notice);
  ASSERT_NE(at, std::string::npos) << run.output;
  const std::string text = run.output.substr(at, run.output.find('\n', at) - at);
  for (const std::string& part :
       {JournalPath(), std::string("Permission denied"), work_dir / name}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " not in: " << text;
  }
  // One notice about the unloaded journal is enough: no record-file notice and no modal box.
  EXPECT_EQ(run.output.find(kRecordFileNotice), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("messages: 0\n"), std::string::npos) << run.output;
}

// A FIFO is not loaded, and the side file takes the same second as an existing one. It gets a "-2"
// suffix and leaves the earlier file untouched.
TEST_F(AppTest, SideFileOfAnUnloadedJournalNeverReplacesAnEarlierOne) {
  // A journal that cannot be loaded (a FIFO: start-up must not wait on it) and a restart
  // within the same second.
  ASSERT_EQ(::mkfifo(JournalPath().c_str(), 0644), 0);
  const std::time_t start = 1'700'000'000;
  std::tm local{};
  localtime_r(&start, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string first = work_dir / (std::string("PBXSMDR-") + stamp + ".TXT");
  WriteFile(first, "earlier run\r\n");
  TesselForm& f = MakeForm();
  f.FormCreate();
  f.WriteRecordCheckBox.SetChecked(true);
  f.AppendReceived("r1\r\n");
  EXPECT_EQ(ReadFile(first), "earlier run\r\n");
  EXPECT_EQ(ReadFile(work_dir / (std::string("PBXSMDR-") + stamp + "-2.TXT")), "r1\r\n");
  EXPECT_TRUE(std::filesystem::is_fifo(JournalPath()));
}

// The child owns the journal but not its directory, so appends work and rewrites cannot.
TEST_F(AppTest, JournalInAnUnwritableDirectoryIsAppendedToAndNeverTruncated) {
  // LF line ends and no end on the last line: not the form a rewrite would give.
  const std::string old = "a\nb";
  WriteFile(JournalPath(), old);
  ASSERT_EQ(::chown(JournalPath().c_str(), test_support::kNobody, test_support::kNobody), 0);
  OpenTestDirsTo({program_dir.path(), registry_dir.path(), work_dir.path()}, 0755);

  const auto run = test_support::RunAsNobody([&](std::string& out) {
    TesselForm& f = MakeForm();
    f.FormCreate();
    f.WriteRecordCheckBox.SetChecked(true);
    f.AppendReceived("c\r\n");
    f.AppendReceived("d\r\n");
    out += "after appends: " + Notices(dialogs);
    // An edit of the window needs a whole rewrite, which needs the directory.
    f.Memo1.UserSetLines({"a", "d"});
    f.AppendReceived("e\r\n");
    out += "after edit: " + Notices(dialogs);
    return 0;
  });
  ASSERT_EQ(run.status, 0) << run.output;
  // The appends put CR LF after the unterminated "b" first. The failed rewrite after the edit
  // leaves the file as it was.
  EXPECT_EQ(ReadFile(JournalPath()), old + "\r\nc\r\nd\r\n") << run.output;
  const std::size_t edit = run.output.find("after edit: ");
  ASSERT_NE(edit, std::string::npos);
  // No notice may appear before the edit; the appends succeeded.
  EXPECT_EQ(run.output.substr(0, edit).find("notice"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("notice " + std::string(kRecordFileNotice) + ": Cannot create file " +
                                JournalPath() + " (Permission denied)",
                            edit),
            std::string::npos)
      << run.output;
}

// The limit leaves room for 5 more bytes, less than a 122-byte record, so the append fails. Its
// partial bytes must be removed and one notice shown.
TEST_F(AppTest, FailedAppendKeepsTheJournalAndIsRetried) {
  const std::string old = "old1\r\nold2\r\n";
  WriteFile(JournalPath(), old);
  TesselForm& f = MakeForm();
  f.FormCreate();
  f.WriteRecordCheckBox.SetChecked(true);
  {
    FileSizeLimit limit(old.size() + 5);  // a disk that fills in the middle of a record
    f.AppendReceived(Record(1) + "\r\n");
    EXPECT_EQ(ReadFile(JournalPath()), old) << "a partial record was left behind";
    ASSERT_EQ(dialogs.notices.count(kRecordFileNotice), 1u);
    EXPECT_NE(dialogs.notices[kRecordFileNotice].find("PBXSMDR.TXT"), std::string::npos);
    f.AppendReceived(Record(2) + "\r\n");  // reception goes on; the rewrite fails too
    EXPECT_EQ(ReadFile(JournalPath()), old);
    EXPECT_FALSE(std::filesystem::exists(JournalPath() + ".tmp"));
  }
  EXPECT_EQ(f.Memo1.Lines(), (std::vector<std::string>{"old1", "old2", Record(1), Record(2)}));
  // Even an unfinished block retries, by rewriting the whole window, and clears the notice.
  f.AppendReceived("x");  // any change of the buffer retries
  EXPECT_EQ(ReadFile(JournalPath()), JournalBytes(f.Memo1.Lines()));
  EXPECT_EQ(dialogs.notices.count(kRecordFileNotice), 0u);
  EXPECT_TRUE(dialogs.messages.empty()) << "no modal box for a failure after received data";
}

// A directory at the temporary path blocks every rewrite. Only appends can resume, and they must
// carry all lines pending since the failure.
TEST_F(AppTest, AfterAFailedAppendAppendingResumesOnceTheNewLinesFit) {
  std::string old;
  for (int i = 0; i < 50; ++i) old += Record(i) + "\r\n";
  WriteFile(JournalPath(), old);
  TesselForm& f = MakeForm();
  f.FormCreate();
  f.WriteRecordCheckBox.SetChecked(true);
  // No whole rewrite can be made, as on a disk with room for the new lines only.
  std::filesystem::create_directory(JournalPath() + ".tmp");
  {
    FileSizeLimit limit(old.size() + 10);
    f.AppendReceived(Record(100) + "\r\n");
    f.AppendReceived(Record(101) + "\r\n");
    EXPECT_EQ(ReadFile(JournalPath()), old);
    EXPECT_EQ(dialogs.notices.count(kRecordFileNotice), 1u);
  }
  f.AppendReceived(Record(102) + "\r\n");
  EXPECT_EQ(ReadFile(JournalPath()),
            old + Record(100) + "\r\n" + Record(101) + "\r\n" + Record(102) + "\r\n");
  EXPECT_EQ(dialogs.notices.count(kRecordFileNotice), 0u);
  EXPECT_EQ(f.GetRecordFile().GetStats().rewrites, 0u);
}

TEST_F(AppTest, KilledRewriteLeavesTheOldJournal) {
  const std::string old = "old1\r\nold2\r\n";
  WriteFile(JournalPath(), old);
  TesselForm& f = MakeForm();
  f.FormCreate();
  std::vector<std::string> lines;
  for (int i = 0; i < 20000; ++i) lines.push_back(Record(i));
  f.Memo1.UserSetLines(lines);  // ~2.4 MB to write whole

  // The child works on its own copy of the form. The parent's form then does the next write.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The kernel kills this writer (SIGXFSZ) once the temporary file reaches 256 KiB.
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(SIGXFSZ, SIG_DFL);
    rlimit lim{256 * 1024, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &lim);
    try {
      f.WriteRecordFile();
    } catch (...) {
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not killed mid-write";
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(ReadFile(JournalPath()), old);
  // What the kill left is a partial copy of the calls: its owner's only.
  auto leftovers = [&] {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(work_dir.path())) {
      if (e.path().filename().string().rfind("PBXSMDR.TXT.tmp", 0) == 0) {
        found.push_back(e.path().string());
      }
    }
    return found;
  };
  ASSERT_EQ(leftovers().size(), 1u);
  struct stat st;
  ASSERT_EQ(::stat(leftovers()[0].c_str(), &st), 0);
  // The leftover is readable by its owner only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The next write replaces the journal and removes the leftover temporary file.
  f.WriteRecordFile();
  EXPECT_EQ(ReadFile(JournalPath()), JournalBytes(lines));
  EXPECT_TRUE(leftovers().empty());
}

// A regular file where a directory is needed makes every write fail. Reception goes on with one
// notice and no modal box.
TEST_F(AppTest, UnwritableJournalShowsOneNoticeKeepsReceivingAndRetries) {
  const std::string blocker = work_dir / "blocker";
  WriteFile(blocker, "a regular file where a directory should be");
  const std::string dir = blocker + "/sub";
  TesselForm& f = MakeForm(dir);
  f.FormCreate();
  f.WriteRecordCheckBox.SetChecked(true);

  f.AppendReceived("r1\r\n");
  ASSERT_EQ(dialogs.notices.count(kRecordFileNotice), 1u);
  const std::string notice = dialogs.notices[kRecordFileNotice];
  EXPECT_NE(notice.find("Cannot create file " + dir + "/PBXSMDR.TXT"), std::string::npos) << notice;
  f.AppendReceived("r2\r\nr3");
  EXPECT_EQ(f.Memo1.Line(f.Memo1.LineCount() - 1), "r2");
  EXPECT_EQ(f.BuforMemo.Text(), "r3");
  EXPECT_EQ(dialogs.notices.size(), 1u);
  EXPECT_TRUE(dialogs.messages.empty());

  std::filesystem::remove(blocker);
  std::filesystem::create_directories(dir);
  // Once the directory exists, the next block writes the whole window, design text included, and
  // the notice is withdrawn.
  f.AppendReceived("\r\n");
  auto expected = DesignTimeRxLines();
  for (auto l : {"r1", "r2", "r3"}) expected.push_back(l);
  EXPECT_EQ(ReadFile(dir + "/PBXSMDR.TXT"), JournalBytes(expected));
  EXPECT_TRUE(dialogs.notices.empty());
}

// A form that writes every received line to a journal that exists.
class JournalSyncTest : public AppTest {
 protected:
  // Gives a form with a loaded journal and the record option on, so each line is appended.
  TesselForm& JournalingForm() {
    WriteFile(JournalPath(), "a\r\n");
    TesselForm& f = MakeForm();
    f.FormCreate();
    f.WriteRecordCheckBox.SetChecked(true);
    return f;
  }
};

// The first sync runs once the block's messages are processed. Ten appends 50 ms apart reach 500
// ms, 499 ms more reach 999 ms without a sync, and the last 1 ms completes the second since the
// first sync.
TEST_F(JournalSyncTest, AppendsAreSyncedAtMostOnceASecond) {
  TesselForm& f = JournalingForm();
  const auto& stats = f.GetRecordFile().GetStats();

  f.AppendReceived("r0\r\n");
  EXPECT_TRUE(f.GetRecordFile().SyncPending()) << "the sync runs after the block, not in it";
  EXPECT_EQ(stats.syncs, 0u);
  loop.ProcessMessages();
  EXPECT_EQ(stats.syncs, 1u);
  for (int i = 1; i <= 10; ++i) {
    loop.AdvanceBy(ui::Millis(50));
    f.AppendReceived("r" + std::to_string(i) + "\r\n");
  }
  EXPECT_EQ(stats.appends, 11u);
  EXPECT_EQ(stats.syncs, 1u);
  loop.AdvanceBy(ui::Millis(499));
  EXPECT_EQ(stats.syncs, 1u);
  loop.AdvanceBy(ui::Millis(1));
  EXPECT_EQ(stats.syncs, 2u);
  EXPECT_FALSE(f.GetRecordFile().SyncPending());
}

// Each block is 100 lines of 1002 bytes, or 100 200 bytes. Forty-one blocks (4 108 200) stay below
// 4 MiB (4 194 304) and 42 (4 208 400) pass it. The 43 appends count r0 as well.
TEST_F(JournalSyncTest, ABurstIsSyncedEveryFewMegabytesWithinTheSecond) {
  TesselForm& f = JournalingForm();
  const auto& stats = f.GetRecordFile().GetStats();
  f.AppendReceived("r0\r\n");
  loop.ProcessMessages();
  ASSERT_EQ(stats.syncs, 1u);

  // 100 KB blocks with no time passing: the sync comes once 4 MB wait for it.
  std::string block;
  for (int i = 0; i < 100; ++i) block += std::string(1000, 'x') + "\r\n";
  int blocks = 0;
  while (stats.syncs == 1 && blocks < 100) {
    f.AppendReceived(block);
    loop.ProcessMessages();
    ++blocks;
  }
  EXPECT_EQ(stats.syncs, 2u);
  EXPECT_EQ(blocks, 42);  // 4 MB / 100.2 KB, rounded up
  EXPECT_EQ(stats.appends, 43u);
}

}  // namespace
}  // namespace app::testing
