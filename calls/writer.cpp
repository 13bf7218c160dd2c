#include "calls/writer.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

namespace calls {

namespace {

// An idle writer looks at its file this often.
constexpr auto kIdleCheck = std::chrono::seconds(1);

std::string Megabytes(std::uint64_t bytes) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f MB", static_cast<double>(bytes) / (1 << 20));
  return b;
}

std::string Stamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y%m%d-%H%M%S", &tm);
  return b;
}

}  // namespace

Writer::Writer(WriterOptions options) : options_(std::move(options)) {
  thread_ = std::thread([this] { Run(); });
}

Writer::~Writer() {
  stopping_ = true;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

namespace {

// What a line costs in memory while it waits, beyond its bytes: the strings, the queue and
// the allocator.
constexpr std::size_t kLineOverhead = 128;

std::size_t Footprint(const std::string& text, const std::string& received) {
  return text.size() + received.size() + kLineOverhead;
}

}  // namespace

bool Writer::Offer(std::string line, std::string received) {
  {
    std::lock_guard lock(mu_);
    const std::size_t bytes = Footprint(line, received);
    if (refusing_ || queue_.size() >= options_.capacity ||
        held_bytes_ + bytes > options_.capacity_bytes) {
      refusing_ = true;
      ++overflows_;
      ++misses_;
      behind_ = true;
      return false;
    }
    held_bytes_ += bytes;
    queue_.push_back({false, false, 0, 0, {std::move(line), std::move(received)}});
  }
  wake_.notify_one();
  return true;
}

void Writer::CatchUp(std::uint64_t journal_bytes) {
  {
    std::lock_guard lock(mu_);
    if (catch_up_pending_.load()) return;
    catch_up_pending_ = true;
    // It takes every line refused so far.
    refusing_ = false;
    // Beyond the capacity on purpose: a full queue is exactly when it is needed.
    queue_.push_back({true, false, journal_bytes, misses_, {}});
  }
  wake_.notify_one();
}

void Writer::Journaled(std::uint64_t journal_bytes) {
  {
    std::lock_guard lock(mu_);
    // A catch-up on its way records the position itself.
    if (refusing_ || catch_up_pending_.load()) return;
    queue_.push_back({false, true, journal_bytes, misses_, {}});
  }
  wake_.notify_one();
}

std::string Writer::Error() const {
  std::lock_guard lock(mu_);
  return error_;
}

CatchUpResult Writer::LastCatchUp() const {
  std::lock_guard lock(mu_);
  return last_catch_up_;
}

std::string Writer::TakeRebuildMessage() {
  std::lock_guard lock(mu_);
  return std::exchange(rebuild_message_, std::string());
}

void Writer::Drain() {
  std::unique_lock lock(mu_);
  drained_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void Writer::Fail(const std::string& message) {
  db_.reset();
  failing_ = true;
  journal_end_.reset();
  recorded_.reset();
  std::lock_guard lock(mu_);
  error_ = message;
  ++misses_;
  behind_ = true;
}

void Writer::Missed() {
  journal_end_.reset();
  recorded_.reset();
  std::lock_guard lock(mu_);
  ++misses_;
  behind_ = true;
}

std::optional<std::string> Writer::SpaceShort() const {
  if (options_.free_space_reserve == 0) return std::nullopt;
  std::string dir = std::filesystem::path(options_.database).parent_path().string();
  if (dir.empty()) dir = ".";
  struct statvfs vfs;
  if (statvfs(dir.c_str(), &vfs) != 0) return std::nullopt;  // then writing tells
  const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (free >= options_.free_space_reserve) return std::nullopt;
  return "its disk has " + Megabytes(free) + " free, less than the " +
         Megabytes(options_.free_space_reserve) + " kept free for the journal";
}

void Writer::MoveAside(const std::string& reason) {
  const std::string& path = options_.database;
  std::string target = path + ".corrupt-" + Stamp();
  for (int i = 2; i < 100 && std::filesystem::exists(target); ++i) {
    target = path + ".corrupt-" + Stamp() + "-" + std::to_string(i);
  }
  if (std::rename(path.c_str(), target.c_str()) != 0 && errno != ENOENT) {
    throw DatabaseError("cannot move the damaged " + path + " aside (" + std::strerror(errno) +
                        ")");
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    std::rename((path + suffix).c_str(), (target + suffix).c_str());
  }
  std::lock_guard lock(mu_);
  rebuild_message_ = "The call database " + path + " could not be read (" + reason +
                     "); it was moved to " + target + " and is rebuilt from the journal.";
}

bool Writer::Open() {
  if (db_) return true;
  try {
    try {
      db_ = std::make_unique<Database>(options_.database, Database::Mode::kWrite);
    } catch (const DatabaseError& e) {
      if (!e.Corrupt()) throw;
      MoveAside(e.what());
      Missed();
      db_ = std::make_unique<Database>(options_.database, Database::Mode::kWrite);
    }
    // A concurrent import holds the lock for one batch at a time: wait it out, unless the
    // collector is stopping.
    db_->SetBusyWait([this] {
      ++busy_waits_;
      return !stopping_.load();
    });
    // Rows stored by an earlier version are parsed again here, in the worker: lines
    // offered meanwhile wait in the queue, or come in with the next catch-up.
    // Storing appends at the end of the table and its indexes: 2 MB of cache hold the
    // pages that touches, where the 64 MB meant for reports would only grow the collector.
    // It also bounds the sorter that makes the indexes after a first catch-up.
    db_->Exec("PRAGMA cache_size = -2048");
    // Every insert into the calls runs the number index's trigger, so SQLite keeps a
    // statement journal of the pages it changes; once one outgrew 64 KB it went to a file,
    // a write for every page it holds, more than all else storing costs. In memory it is a
    // few pages a statement. (The index build after a first catch-up sorts in files still.)
    db_->Exec("PRAGMA temp_store = MEMORY");
    db_->Upgrade(options_.order, [this] { return stopping_.load(); });
    struct stat st;
    if (stat(options_.database.c_str(), &st) == 0) {
      db_dev_ = st.st_dev;
      db_ino_ = st.st_ino;
    }
    return true;
  } catch (const std::exception& e) {
    Fail(e.what());
    return false;
  }
}

void Writer::CheckFile() {
  if (!db_) return;
  struct stat st;
  if (stat(options_.database.c_str(), &st) != 0 || st.st_dev != db_dev_ || st.st_ino != db_ino_) {
    // Another file at the path, or none: ours is closed as it is, the one there opened
    // next (and moved aside when it is no database), and the journal fills it.
    db_.reset();
    Missed();
    return;
  }
  char header[16] = {};
  const int fd = open(options_.database.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t n = pread(fd, header, sizeof header, 0);
  close(fd);
  if (n > 0 && (n < 16 || std::memcmp(header, "SQLite format 3", 16) != 0)) {
    // Overwritten in place: nothing of ours may be written back into it.
    db_->CloseWithoutCheckpoint();
    db_.reset();
    try {
      MoveAside("file is not a database");
    } catch (const std::exception& e) {
      Fail(e.what());
      return;
    }
    Missed();
  }
}

void Writer::Store(std::vector<ReceivedLine>& batch) {
  if (batch.empty()) return;
  CheckFile();
  if (failing_) {
    // Dropped: they are in the journal, and the next catch-up brings them in.
    Missed();
  } else if (auto short_of_space = SpaceShort()) {
    Fail(*short_of_space);
  } else if (Open()) {
    try {
      const AddCounts added = db_->Add(batch, options_.order);
      stored_ += added.calls + added.unparsed + added.events;
      if (journal_end_) {
        // Each line is in the journal with its CR LF.
        for (const ReceivedLine& l : batch) *journal_end_ += l.text.size() + 2;
      }
    } catch (const DatabaseError& e) {
      Failed(e);
    } catch (const std::exception& e) {
      Fail(e.what());
    }
  }
  batch.clear();
}

void Writer::Failed(const DatabaseError& e) {
  if (!e.Corrupt() || !db_) {
    Fail(e.what());
    return;
  }
  db_->CloseWithoutCheckpoint();
  db_.reset();
  try {
    MoveAside(e.what());
  } catch (const std::exception& moved) {
    Fail(moved.what());
    return;
  }
  Missed();
}

void Writer::RunCatchUp(const Item& item, bool asked) {
  failing_ = false;
  CheckFile();
  CatchUpResult result;
  bool have_journal = true;
  if (auto short_of_space = SpaceShort()) {
    Fail(*short_of_space);
  } else if (Open()) {
    try {
      ImportOptions from_journal;
      from_journal.order = options_.order;
      from_journal.preamble = options_.preamble;
      from_journal.limit = item.bytes;
      from_journal.resume = true;
      // A collector that stops does not wait for a long import; the next start goes on.
      from_journal.cancelled = [this] { return stopping_.load(); };
      from_journal.check = [this] {
        if (auto short_of_space = SpaceShort()) throw DatabaseError(*short_of_space, SQLITE_FULL);
      };
      result.counts = Import(*db_, options_.journal, from_journal);
      stored_ += result.counts.calls + result.counts.unparsed + result.counts.events;
      result.ok = true;
    } catch (const NoJournalError&) {
      // Nothing journaled yet, so nothing to catch up.
      result.ok = true;
      have_journal = false;
    } catch (const ImportCancelled& e) {
      Fail(e.what());
    } catch (const DatabaseError& e) {
      Failed(e);
    } catch (const std::exception& e) {
      Fail(e.what());
    }
  }
  struct stat st;
  const bool known = result.ok && have_journal && stat(options_.journal.c_str(), &st) == 0;
  std::lock_guard lock(mu_);
  if (result.ok) {
    error_.clear();
    if (misses_ == item.misses) behind_ = false;
  }
  if (known && misses_ == item.misses) {
    // The database holds the journal up to where the import ended: the lines stored from
    // now on follow it.
    journal_end_ = recorded_ = result.counts.to;
    journal_dev_ = st.st_dev;
    journal_ino_ = st.st_ino;
    unbroken_misses_ = misses_;
  } else {
    journal_end_.reset();
    recorded_.reset();
  }
  if (!asked) return;
  last_catch_up_ = result;
  catch_up_pending_ = false;
  ++catch_ups_;
}

bool Writer::Unbroken() {
  std::lock_guard lock(mu_);
  return misses_ == unbroken_misses_;
}

void Writer::RecordPosition(const Item& item) {
  if (failing_ || !Unbroken()) return;
  struct stat st;
  if (journal_end_ && *journal_end_ == item.bytes && stat(options_.journal.c_str(), &st) == 0 &&
      st.st_dev == journal_dev_ && st.st_ino == journal_ino_ && Open()) {
    if (recorded_ == item.bytes) return;  // nothing new since
    try {
      if (RecordImportPosition(*db_, options_.journal, item.bytes)) {
        recorded_ = item.bytes;
        ++positions_;
        return;
      }
    } catch (const DatabaseError& e) {
      Failed(e);
      return;
    } catch (const std::exception& e) {
      Fail(e.what());
      return;
    }
  }
  // The journal is not what the lines stored make of it (its first lines were not
  // offered, or it was rewritten): a catch-up to here counts the copies, and its end is
  // the next start.
  RunCatchUp(item, false);
}

void Writer::Run() {
  std::vector<ReceivedLine> batch;
  std::unique_lock lock(mu_);
  // The file is looked at every second whatever wakes the worker: the collector's own
  // position records come as often, and would otherwise keep a damaged file unseen.
  auto next_check = std::chrono::steady_clock::now() + kIdleCheck;
  for (;;) {
    const bool woken =
        wake_.wait_until(lock, next_check, [this] { return stop_ || !queue_.empty(); });
    if (std::chrono::steady_clock::now() >= next_check) {
      lock.unlock();
      CheckFile();
      lock.lock();
      next_check = std::chrono::steady_clock::now() + kIdleCheck;
    }
    if (!woken) continue;
    if (queue_.empty() && stop_) break;
    std::deque<Item> items;
    items.swap(queue_);
    busy_ = true;
    lock.unlock();
    std::size_t taken = 0;
    for (const Item& item : items) {
      if (!item.catch_up && !item.journaled) taken += Footprint(item.line.text, item.line.received);
    }
    for (Item& item : items) {
      if (item.catch_up) {
        // The lines before it first: the journal prefix it imports holds them.
        Store(batch);
        RunCatchUp(item, true);
      } else if (item.journaled) {
        Store(batch);
        RecordPosition(item);
      } else {
        batch.push_back(std::move(item.line));
      }
    }
    Store(batch);
    items.clear();
    lock.lock();
    held_bytes_ -= taken;
    busy_ = false;
    if (queue_.empty()) drained_.notify_all();
  }
}

}  // namespace calls
