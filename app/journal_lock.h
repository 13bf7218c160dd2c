// One collector per journal: the collector that uses a journal holds a lock on
// "<journal>.lock" beside it for as long as it runs. A lock on the journal itself would be
// lost at its first rewrite, which renames a new file over it. The lock is a record lock
// of the kernel, so it ends with the process however it ends, and the holder's process
// id can be asked of it.
//
// Where the lock file cannot be created or opened for writing (a directory the collector
// may not write to), the journal itself is locked instead, by an open-file lock that
// survives the writer's own opening and closing of it (a journal there cannot be replaced
// by a rename anyway); the holder's process id is then unknown. Where neither can be
// opened there is nothing to lock: the journal cannot be written either.
//
// Only the collectors take it; tools that only read the journal must not.
#pragma once

#include <sys/types.h>

#include <string>

namespace app {

class JournalLock {
 public:
  enum class State {
    kHeld,         // this process holds it
    kInUse,        // another process holds it
    kUnavailable,  // neither the lock file nor the journal could be opened
  };

  // Tries once to take the lock for `journal`; never waits.
  explicit JournalLock(const std::string& journal);
  // Gives the lock up.
  ~JournalLock();
  JournalLock(const JournalLock&) = delete;
  JournalLock& operator=(const JournalLock&) = delete;

  State GetState() const { return state_; }
  // The process holding the lock while kInUse; 0 when unknown.
  pid_t Holder() const { return holder_; }
  // One line for the user while kInUse: names the journal and the holder.
  std::string InUseMessage() const;

 private:
  std::string journal_;
  int fd_ = -1;
  State state_ = State::kUnavailable;
  pid_t holder_ = 0;
};

}  // namespace app
