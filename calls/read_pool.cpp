#include "calls/read_pool.h"

#include <sqlite3.h>

namespace calls {

namespace {

// Connections kept; more requests at once open their own.
constexpr std::size_t kKept = 8;

}  // namespace

ReadPool::Lease::~Lease() {
  if (db_) pool_->Return(std::move(db_));
}

ReadPool::Lease ReadPool::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto db = std::move(free_.back());
      free_.pop_back();
      return Lease(*this, std::move(db));
    }
  }
  // A reader's cache is small (see Database): the pool's memory does not grow with the
  // database.
  auto db = std::make_unique<Database>(path_, Database::Mode::kRead);
  // A reader never waits long: the collector's writes do not block it in WAL mode, and
  // anything else is answered with an error rather than a hung page.
  sqlite3_busy_timeout(db->handle(), 2000);
  return Lease(*this, std::move(db));
}

void ReadPool::Return(std::unique_ptr<Database> db) {
  // A frozen view is never kept: the next request opens the file again, and sees the
  // calls of a collector that started since.
  if (ReadsFrozenFile(*db)) return;
  std::lock_guard lock(mu_);
  if (free_.size() < kKept) free_.push_back(std::move(db));
}

bool ReadsFrozenFile(Database& db) {
  return sqlite3_uri_boolean(sqlite3_db_filename(db.handle(), "main"), "immutable", 0) != 0;
}

NewestCall ReadNewestCall(Database& db) {
  NewestCall newest;
  Statement s(db.handle(), "SELECT id, start, received FROM calls ORDER BY id DESC LIMIT 1");
  if (s.Step()) {
    newest.id = sqlite3_column_int64(s.get(), 0);
    const bool received = sqlite3_column_type(s.get(), 2) != SQLITE_NULL;
    const auto* t = sqlite3_column_text(s.get(), received ? 2 : 1);
    newest.stored = t ? reinterpret_cast<const char*>(t) : "";
  }
  return newest;
}

}  // namespace calls
