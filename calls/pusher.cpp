#include "calls/pusher.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "calls/encoding.h"

namespace calls {

namespace {

// The server's SQLSTATE for a row whose unique key is there already.
constexpr const char* kUniqueViolation = "23505";

constexpr const char* kCallColumns =
    "start, ext, co, direction, number, caller_id, ddi, ring_s, duration_s, cost_milli, "
    "currency, account, condition, unanswered, line, copy, received";

// A text field for a text column: the server refuses NUL and bytes that are not UTF-8,
// which would stop the push at that row for good; they become '?' (the line keeps them).
void AppendUtf8Text(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = Utf8Length(text, i);
    if (n == 0 || text[i] == '\0') {
      out += '?';
      ++i;
      continue;
    }
    for (std::size_t k = 0; k < n; ++k) {
      const char ch = text[i + k];
      switch (ch) {
        case '\\':
          out += "\\\\";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          out += ch;
      }
    }
    i += n;
  }
}

// COPY text format: a bytea value as hex, its backslash escaped for COPY.
void AppendBytea(std::string& out, std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\\\x";
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
}

// A text field of a row: NULL as COPY writes it, else as UTF-8 text.
void AppendField(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    AppendUtf8Text(out, *text);
  } else {
    out += "\\N";
  }
}
void AppendField(std::string& out, const std::optional<std::int64_t>& n) {
  out += n ? std::to_string(*n) : "\\N";
}

// One row in COPY text format, in the order of kCallColumns (or line, copy, received).
void AppendRow(std::string& out, const StoredRow& row) {
  if (const auto& c = row.call) {
    for (const std::string* text :
         {&c->start, &c->ext, &c->co, &c->direction, &c->number, &c->caller_id, &c->ddi}) {
      AppendUtf8Text(out, *text);
      out += '\t';
    }
    AppendField(out, c->ring_s);
    out += '\t' + std::to_string(c->duration_s) + '\t';
    AppendField(out, c->cost_milli);
    out += '\t';
    for (const std::string* text : {&c->currency, &c->account, &c->condition}) {
      AppendUtf8Text(out, *text);
      out += '\t';
    }
    out += std::to_string(c->unanswered) + '\t';
  }
  AppendBytea(out, row.line);
  out += '\t' + std::to_string(row.copy) + '\t';
  AppendField(out, row.received);
  out += '\n';
}

}  // namespace

Pusher::Pusher(PushOptions options) : options_(std::move(options)) {
  caught_up_at_ = std::chrono::steady_clock::now();
  thread_ = std::thread([this] { Run(); });
}

Pusher::~Pusher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // A statement in flight is cut off rather than waited for: a server that has stopped
    // answering would hold it for ever (its host still acknowledges every packet, so no
    // time-out of the link ends it). A batch cut off goes again next time; a connect in
    // progress notices the stop itself.
    if (socket_ >= 0) shutdown(socket_, SHUT_RDWR);
  }
  wake_.notify_all();
  thread_.join();
}

void Pusher::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  wake_.notify_all();
}

std::string Pusher::Error() const {
  std::lock_guard lock(mu_);
  return error_;
}

bool Pusher::Lagging() const {
  std::lock_guard lock(mu_);
  return !caught_up_.load() &&
         std::chrono::steady_clock::now() - caught_up_at_ > options_.lag_notice;
}

void Pusher::SetError(const std::string& message) {
  std::lock_guard lock(mu_);
  error_ = message;
}

std::vector<PushEvent> Pusher::TakeEvents() {
  std::lock_guard lock(mu_);
  std::vector<PushEvent> taken;
  taken.swap(events_);
  return taken;
}

void Pusher::AddEvent(PushEvent event) {
  constexpr std::size_t kKept = 256;
  std::lock_guard lock(mu_);
  if (events_.size() >= kKept) events_.erase(events_.begin());
  events_.push_back(std::move(event));
}

void Pusher::CaughtUpNow() {
  caught_up_ = true;
  SetError("");
  if (failing_since_) {
    AddEvent({PushEvent::Kind::kBack, "", calls_since_failing_, *failing_since_});
    failing_since_.reset();
  }
  std::lock_guard lock(mu_);
  caught_up_at_ = std::chrono::steady_clock::now();
}

void Pusher::Sleep(std::chrono::milliseconds how_long) {
  std::unique_lock lock(mu_);
  wake_.wait_for(lock, how_long, [this] { return stop_ || woken_; });
  woken_ = false;
}

void Pusher::Run() {
  auto backoff = options_.min_backoff;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
    }
    try {
      Pass();
      backoff = options_.min_backoff;
      Sleep(options_.idle);
    } catch (const CentralTooNewError& e) {
      DropCentral();
      too_new_ = true;
      SetError(e.what());
      // Looked at again now and then: it stays too new until this program is replaced.
      Sleep(options_.max_backoff);
    } catch (const base::Error& e) {
      // The local connection is opened again unless the central side is what failed.
      Backoff(e.what(), e.Kind() != base::ErrorKind::kNetwork, backoff);
    } catch (const std::exception& e) {
      Backoff(e.what(), true, backoff);
    }
  }
  DropCentral();
  local_.reset();
}

void Pusher::Backoff(const std::string& why, bool reopen_local,
                     std::chrono::milliseconds& backoff) {
  DropCentral();
  if (reopen_local) local_.reset();
  caught_up_ = false;
  SetError(why);
  if (!failing_since_) {
    // Said at once, with its reason; the repeats are not.
    failing_since_ = std::chrono::system_clock::now();
    calls_since_failing_ = 0;
    AddEvent({PushEvent::Kind::kFailing, why, 0, *failing_since_});
  }
  // Not woken early by new rows: the central side is what failed.
  const auto until = std::chrono::steady_clock::now() + backoff;
  while (std::chrono::steady_clock::now() < until) {
    std::unique_lock lock(mu_);
    if (stop_) break;
    wake_.wait_until(lock, until, [this] { return stop_; });
  }
  backoff = std::min(backoff * 2, options_.max_backoff);
}

void Pusher::DropCentral() {
  {
    std::lock_guard lock(mu_);
    socket_ = -1;
  }
  central_.reset();
}

void Pusher::Pass() {
  if (!local_ && !OpenLocal()) return;
  // Pending at all? Looked at without the central database, which may be away.
  if (mark_loaded_ && !repush_ && MarkSchema() == local_->SchemaVersion() &&
      !local_->HasRowsAfter(Marks())) {
    CaughtUpNow();
    return;
  }
  if (!central_ && !ConnectCentral()) return;
  if (!mark_loaded_) LoadMark();
  if (!PushPending()) return;
  repush_ = false;
  WriteMark(local_->SchemaVersion());
  CaughtUpNow();
}

bool Pusher::OpenLocal() {
  if (access(options_.database.c_str(), F_OK) != 0) {
    // Nothing stored locally yet: nothing to push.
    caught_up_ = true;
    std::lock_guard lock(mu_);
    caught_up_at_ = std::chrono::steady_clock::now();
    return false;
  }
  local_ = std::make_unique<Database>(options_.database, Database::Mode::kWrite);
  local_->SetBusyWait([this] {
    std::lock_guard lock(mu_);
    return !stop_;
  });
  local_->EnsurePushMarks();
  mark_loaded_ = false;
  return true;
}

bool Pusher::ConnectCentral() {
  central_ = std::make_unique<CentralConnection>(options_.central, 10, [this] {
    std::lock_guard lock(mu_);
    return stop_;
  });
  {
    std::lock_guard lock(mu_);
    if (stop_) return false;
    socket_ = PQsocket(central_->handle());
  }
  central_->EnsureSchema(true);
  too_new_ = false;
  const std::string id = central_->Id();
  if (id != central_id_) mark_loaded_ = false;
  central_id_ = id;
  return true;
}

void Pusher::LoadMark() {
  mark_calls_ = mark_unparsed_ = 0;
  repush_ = false;
  if (auto mark = local_->ReadPushMark(central_id_, options_.site)) {
    if (mark->schema == local_->SchemaVersion()) {
      mark_calls_ = mark->sent.call;
      mark_unparsed_ = mark->sent.unparsed;
    } else {
      // The local rows were parsed again: all of them go again, and central rows whose
      // fields differ are brought up to date.
      repush_ = true;
    }
  }
  mark_loaded_ = true;
}

bool Pusher::PushPending() {
  // Each table's next batch is read from the local database while the server inserts
  // the one before it.
  conflicts_ = false;
  Batch next_calls = ReadBatch(true, mark_calls_);
  Batch next_unparsed = ReadBatch(false, mark_unparsed_);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return false;
    }
    if (next_calls.rows == 0 && next_unparsed.rows == 0) return true;
    const Batch calls = std::move(next_calls);
    Deliver(true, calls, [&] { next_calls = ReadBatch(true, calls.last); });
    const Batch unparsed = std::move(next_unparsed);
    Deliver(false, unparsed, [&] { next_unparsed = ReadBatch(false, unparsed.last); });
    if (calls.rows < options_.batch && unparsed.rows < options_.batch) {
      // Both tables were read to their end: a steady stream of calls is no lag.
      std::lock_guard lock(mu_);
      caught_up_at_ = std::chrono::steady_clock::now();
    }
  }
}

RowMarks Pusher::Marks() const {
  RowMarks marks;
  marks.call = mark_calls_;
  marks.unparsed = mark_unparsed_;
  return marks;
}

int Pusher::MarkSchema() {
  auto mark = local_->ReadPushMark(central_id_, options_.site);
  return mark ? mark->schema : -1;
}

void Pusher::WriteMark(int schema) {
  PushMark mark;
  mark.schema = schema;
  mark.sent = Marks();
  local_->WritePushMark(central_id_, options_.site, mark);
}

Pusher::Batch Pusher::ReadBatch(bool calls_table, std::int64_t after) {
  Batch batch;
  batch.last = after;
  local_->ReadRowsAfter(calls_table, after, options_.batch, [&](const StoredRow& row) {
    AppendRow(batch.data, row);
    batch.last = row.id;
    ++batch.rows;
  });
  return batch;
}

void Pusher::Deliver(bool calls_table, const Batch& batch, const std::function<void()>& meanwhile) {
  if (batch.rows == 0) {
    meanwhile();
    return;
  }
  const std::string table = calls_table ? "calls" : "unparsed";
  const std::string columns = calls_table ? kCallColumns : std::string("line, copy, received");
  bool read_ahead = false;
  for (;;) {
    // A plain INSERT finds its rows' keys once; ON CONFLICT looks each up first and then
    // again to insert. New rows are the rule, so a batch goes plain until one meets a row
    // the central database has (sent before an acknowledgement was lost, or by a local
    // database rebuilt from the journal); then that batch and the rest of the pass go
    // again with ON CONFLICT.
    const bool plain = !conflicts_ && !repush_;
    central_->Exec("BEGIN");
    try {
      central_->Exec("CREATE TEMP TABLE IF NOT EXISTS push_" + table + " AS SELECT " + columns +
                     " FROM " + table + " WITH NO DATA");
      central_->Exec("TRUNCATE push_" + table);
      central_->CopyIn("push_" + table + "(" + columns + ")", batch.data);
      std::string sql = "INSERT INTO " + table + "(site, " + columns + ") SELECT ?::text, " +
                        columns + " FROM push_" + table;
      if (plain) {
        // Nothing.
      } else if (repush_ && calls_table) {
        std::string set, differs_old, differs_new;
        for (const char* c :
             {"start", "ext", "co", "direction", "number", "caller_id", "ddi", "ring_s",
              "duration_s", "cost_milli", "currency", "account", "condition", "unanswered"}) {
          if (!set.empty()) set += ", ", differs_old += ", ", differs_new += ", ";
          set += std::string(c) + " = excluded." + c;
          differs_old += std::string("calls.") + c;
          differs_new += std::string("excluded.") + c;
        }
        sql += " ON CONFLICT (site, sha256(line), copy) DO UPDATE SET " + set + " WHERE (" +
               differs_old + ") IS DISTINCT FROM (" + differs_new + ")";
      } else {
        sql += " ON CONFLICT (site, sha256(line), copy) DO NOTHING";
      }
      central_->Send(sql, {options_.site});
      if (!read_ahead) {
        read_ahead = true;
        meanwhile();
      }
      PGresult* res = central_->Receive(plain ? kUniqueViolation : nullptr);
      if (!res) {
        central_->Exec("ROLLBACK");
        conflicts_ = true;
        continue;
      }
      PQclear(res);
      if (repush_) {
        // A line parsed differently now may have changed table.
        const std::string other = calls_table ? "unparsed" : "calls";
        PQclear(central_->Query("DELETE FROM " + other + " o USING push_" + table +
                                    " p WHERE o.site = ? AND sha256(o.line) = sha256(p.line) AND "
                                    "o.copy = p.copy",
                                {options_.site}));
      }
      central_->Exec("COMMIT");
      break;
    } catch (...) {
      if (central_) PQclear(PQexec(central_->handle(), "ROLLBACK"));
      throw;
    }
  }
  (calls_table ? mark_calls_ : mark_unparsed_) = batch.last;
  pushed_ += batch.rows;
  if (calls_table) calls_since_failing_ += batch.rows;
  ++batches_;
  // The mark goes to the local database after the commit: a crash in between sends the
  // batch again, which adds nothing. Half way through a re-push no schema is recorded, so
  // a restart begins it again.
  WriteMark(repush_ ? -1 : local_->SchemaVersion());
  SetError("");
}

}  // namespace calls
