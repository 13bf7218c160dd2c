#include "calls/writer.h"

namespace calls {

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

bool Writer::Offer(std::string line, std::string received) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= options_.capacity) {
      ++overflows_;
      ++misses_;
      behind_ = true;
      return false;
    }
    queue_.push_back({false, 0, 0, {std::move(line), std::move(received)}});
  }
  wake_.notify_one();
  return true;
}

void Writer::CatchUp(std::uint64_t journal_bytes) {
  {
    std::lock_guard lock(mu_);
    if (catch_up_pending_.load()) return;
    catch_up_pending_ = true;
    // Beyond the capacity on purpose: a full queue is exactly when it is needed.
    queue_.push_back({true, journal_bytes, misses_, {}});
  }
  wake_.notify_one();
}

std::string Writer::Error() const {
  std::lock_guard lock(mu_);
  return error_;
}

void Writer::Drain() {
  std::unique_lock lock(mu_);
  drained_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void Writer::Fail(const std::string& message) {
  db_.reset();
  failing_ = true;
  std::lock_guard lock(mu_);
  error_ = message;
  ++misses_;
  behind_ = true;
}

bool Writer::Open() {
  if (db_) return true;
  try {
    db_ = std::make_unique<Database>(options_.database, Database::Mode::kWrite);
    // A concurrent import holds the lock for one batch at a time: wait it out, unless the
    // collector is stopping.
    db_->SetBusyWait([this] { return !stopping_.load(); });
    // Storing appends at the end of the table and its indexes: a few MB of cache hold the
    // pages that touches, where the 64 MB meant for reports would only grow the collector.
    db_->Exec("PRAGMA cache_size = -8192");
    return true;
  } catch (const std::exception& e) {
    Fail(e.what());
    return false;
  }
}

void Writer::Store(std::vector<ReceivedLine>& batch) {
  if (batch.empty()) return;
  if (failing_) {
    // Dropped: they are in the journal, and the next catch-up brings them in.
    std::lock_guard lock(mu_);
    ++misses_;
    behind_ = true;
  } else if (Open()) {
    try {
      const AddCounts added = db_->Add(batch, options_.order);
      stored_ += added.calls + added.unparsed;
    } catch (const std::exception& e) {
      Fail(e.what());
    }
  }
  batch.clear();
}

void Writer::RunCatchUp(const Item& item) {
  failing_ = false;
  bool ok = Open();
  if (ok) {
    try {
      ImportOptions import;
      import.order = options_.order;
      import.preamble = options_.preamble;
      import.limit = item.bytes;
      // A collector that stops does not wait for a long import; the next start goes on.
      import.cancelled = [this] { return stopping_.load();
    };
    const ImportCounts counts = Import(*db_, options_.journal, import);
    stored_ += counts.calls + counts.unparsed;
  }
  catch (const NoJournalError&) {
    // Nothing journaled yet, so nothing to catch up.
  }
  catch (const std::exception& e) {
    Fail(e.what());
    ok = false;
  }
}
std::lock_guard lock(mu_);
if (ok) {
  error_.clear();
  if (misses_ == item.misses) behind_ = false;
}
catch_up_pending_ = false;
++catch_ups_;
}  // namespace calls

void Writer::Run() {
  std::vector<ReceivedLine> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty() && stop_) break;
    std::deque<Item> items;
    items.swap(queue_);
    busy_ = true;
    lock.unlock();
    for (Item& item : items) {
      if (item.catch_up) {
        // The lines before it first: the journal prefix it imports holds them.
        Store(batch);
        RunCatchUp(item);
      } else {
        batch.push_back(std::move(item.line));
      }
    }
    Store(batch);
    lock.lock();
    busy_ = false;
    if (queue_.empty()) drained_.notify_all();
  }
}

}  // namespace calls
