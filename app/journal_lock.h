// One collector per journal: the collector that uses a journal locks it for as long as it
// runs, with every lock it can take, and a second collector that meets any of them ends:
//  - "<journal>.lock" beside it, a record lock of the kernel whose holder's process id can
//    be asked of it: a write lock where the lock file can be created or opened for
//    writing, else a read lock on it opened for reading (which a writer's lock excludes,
//    both ways). A lock on the journal alone would be lost at its first rewrite, which
//    renames a new file over it.
//  - the journal itself, by an flock() lock, which a file opened for reading takes too and
//    which survives the writer's own opening and closing of the journal. A collector that
//    holds the lock file for writing only tries it at start (to meet one that could not
//    open the lock file) and lets it go; the others keep it.
// So a collector that may not write the lock file (another user's, in a directory it may
// not write to) still meets one that holds it, and two such collectors meet on the
// journal. All locks end with the process, however it ends.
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
    kUnavailable,  // no lock could be taken (nothing to open, or the locks failed)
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
  // While kUnavailable because a lock call failed (ENOLCK on a file system without
  // locks): one line for the user naming the journal and the reason; "" otherwise.
  std::string UnavailableMessage() const;

 private:
  std::string journal_;
  int lock_fd_ = -1;     // the lock file
  int journal_fd_ = -1;  // the journal
  State state_ = State::kUnavailable;
  pid_t holder_ = 0;
  int lock_error_ = 0;  // errno of a lock call that failed other than by a holder
};

}  // namespace app
