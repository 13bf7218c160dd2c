// The simulated PBX: one record source feeding one client at a time.
//
// A single thread runs everything from one ppoll() loop: the listening
// socket or pseudo-terminal, the client, the record clock and the signals.
// Records are produced at the chosen rate whether or not anybody listens, and
// wait in a bounded queue until a logged-in client takes them (oldest dropped
// when full), as a PBX keeps its SMDR output while the printer is away. A line
// counts as sent (logged, counted towards --drop-every and --count) only once
// its last byte has been handed to the kernel; a line caught by a broken
// session goes back to the head of the queue, so none is lost or doubled.
// Sessions end gracefully (shutdown, then the client's own close), so the
// peer always gets every byte that was written.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tools/pbxsim/options.h"
#include "tools/pbxsim/records.h"
#include "tools/pbxsim/telnet.h"

namespace pbxsim {

class Simulator {
 public:
  explicit Simulator(Options options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Runs until --count is done or a SIGINT/SIGTERM; returns the exit status.
  int Run();

 private:
  using Clock = std::chrono::steady_clock;

  enum class Phase { kNone, kLogin, kStreaming, kClosing };

  // A line that is completely written once `done` reaches `end`.
  struct Mark {
    size_t end;
    Line line;
  };

  struct Session {
    int fd = -1;
    Phase phase = Phase::kNone;
    std::optional<TelnetLogin> login;
    std::string out;  // bytes not yet written, from `done` on
    size_t done = 0;
    std::deque<Mark> marks;
    int64_t records = 0;  // records sent in this session
    bool shut = false;    // our side of the stream is shut down
    Clock::time_point close_deadline;
  };

  bool Setup();
  bool SetupListener();
  bool SetupSerial();
  void MakeLink(const std::string& device);
  void Cleanup();

  void Accept();
  void ReadSession();
  void EndSession(const char* why);
  void BeginClose(const char* why);
  bool Flush();
  void Pump(Clock::time_point now);
  bool NextPiece(Clock::time_point now);
  void LineSent(const Line& line);
  void WriteLog(int fd, bool& failed, const std::string& name, const std::string& bytes);

  void Produce(Clock::time_point now);
  void ProduceRecord();
  void TrimQueue();
  bool AllProduced() const;
  bool Finished() const;
  bool SerialDrained();

  Options options_;
  RecordGenerator generator_;
  Random fault_random_;  // split points and noise, apart from the content
  int listen_fd_ = -1;
  int master_fd_ = -1;
  int slave_fd_ = -1;
  std::string device_;
  bool link_made_ = false;
  int log_fd_ = -1;
  bool log_failed_ = false;
  int fields_fd_ = -1;
  bool fields_failed_ = false;

  Session session_;
  std::deque<Line> queue_;
  int64_t queued_records_ = 0;
  std::optional<Line> current_;  // the line being cut into pieces
  size_t current_offset_ = 0;
  std::vector<size_t> cuts_;
  Clock::time_point piece_due_;

  int64_t produced_ = 0;
  int64_t sent_ = 0;
  int64_t dropped_ = 0;
  int64_t dropped_told_ = 0;
  Clock::time_point drop_told_at_;
  Clock::time_point next_due_;
  Clock::duration period_{};
  int drained_checks_ = 0;
};

}  // namespace pbxsim
