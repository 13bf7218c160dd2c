#include "calls/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "base/line_framer.h"

namespace calls {

namespace {

constexpr std::size_t kReadPiece = 1u << 20;
// A "line" without a line end is cut into pieces of this size rather than held whole.
constexpr std::size_t kMaxLine = 1u << 20;
// The digests of a recorded position cover so many bytes at its start and before its end.
constexpr std::uint64_t kDigestBytes = 64u << 10;
// A batch ends at so many rows or so many bytes of lines, whichever comes first: small
// transactions keep the write-ahead log small and let a concurrent writer in.
constexpr std::uint64_t kImportBatch = 20000;
constexpr std::uint64_t kImportBatchBytes = 4u << 20;
// The free space and the like are looked at every so many rows stored.
constexpr std::uint64_t kCheckEvery = 2048;

class JournalFile {
 public:
  explicit JournalFile(const std::string& path) : path_(path) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      const std::string msg = "cannot read " + path + " (" + std::strerror(errno) + ")";
      if (errno == ENOENT) throw NoJournalError(msg);
      throw DatabaseError(msg);
    }
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd_);
      throw DatabaseError("cannot read " + path + " (not a file)");
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~JournalFile() { close(fd_); }
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  std::uint64_t Size() const { return size_; }
  // Up to `n` bytes from `offset` appended to `out`; fewer only at the end of the file.
  void Read(std::uint64_t offset, std::size_t n, std::string& out) const {
    const std::size_t had = out.size();
    out.resize(had + n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r =
          pread(fd_, out.data() + had + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        out.resize(had);
        throw DatabaseError("cannot read " + path_ + " (" + std::strerror(errno) + ")");
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(had + got);
  }
  // A digest of the bytes [from, to).
  std::int64_t Digest(std::uint64_t from, std::uint64_t to) const {
    std::string bytes;
    Read(from, static_cast<std::size_t>(to - from), bytes);
    return LineHash(bytes);
  }
  std::int64_t Head(std::uint64_t size) const { return Digest(0, std::min(size, kDigestBytes)); }
  std::int64_t Tail(std::uint64_t size) const {
    return Digest(size - std::min(size, kDigestBytes), size);
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

std::string JournalKey(const std::string& journal) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(journal, ec);
  return ec ? journal : p.string();
}

// Inside the import's transaction: the database now holds the journal's lines up to
// `size`, and the rows made later follow it.
void WritePosition(Database& db, const std::string& key, const JournalFile& file,
                   std::uint64_t size) {
  db.WritePosition(key, size, file.Head(size), file.Tail(size));
}

// One import: the journal's lines from the starting point on, each either found among the
// rows held (a copy) or stored.
class Importer {
 public:
  Importer(Database& db, const std::string& journal, const ImportOptions& options)
      : db_(db), journal_(journal), options_(options), file_(journal) {
    end_ = file_.Size();
    if (options.limit && *options.limit < end_) end_ = *options.limit;
    if (options.resume) key_ = JournalKey(journal);
  }

  ImportCounts Run() {
    Start();
    if (bulk_) db_.DropIndexes();
    try {
      Transaction t(db_);
      ReadLines(t);
      std::vector<std::string> rest;
      rest.swap(pending_);
      for (const std::string& l : rest) Handle(l);  // an opening text cut short
      if (options_.check) options_.check();
      if (options_.resume) WritePosition(db_, key_, file_, counts_.to);
      t.Commit();
    } catch (...) {
      // A cancelled import is a stopping program: the next open makes them.
      if (bulk_ && !cancelled_) {
        try {
          db_.MakeIndexes();
        } catch (const DatabaseError&) {
        }
      }
      throw;
    }
    if (bulk_) db_.MakeIndexes();
    return counts_;
  }

 private:
  // Where to begin, which rows the lines may find as their copies, and whether the
  // import goes in bulk.
  void Start() {
    // After the recorded position when the journal still has those bytes.
    if (options_.resume) {
      if (auto p = db_.ReadPosition(key_); p && p->size <= end_ && file_.Head(p->size) == p->head &&
                                           file_.Tail(p->size) == p->tail) {
        counts_.from = p->size;
        after_ = p->last;
      }
    }
    counts_.to = counts_.from;
    // Rows that lines of the journal may find as their copies: every row, or after a
    // recorded position only those made since. A line whose hash is not among them has
    // no copy there and needs no look-up, nor any bookkeeping.
    held_hashes_ = db_.LineHashes(after_);
    held_total_ = db_.RowsAfter(after_);
    // Into an empty database, or one small beside what is to come (a first import cut
    // short), the indexes are made once at the end, which is far quicker than keeping
    // them up to date row by row.
    const std::uint64_t coming = end_ - counts_.from;
    if (held_total_ == 0 && coming > (8u << 20)) {
      bulk_ = coming * 4 > db_.FileBytes();  // a row takes about four times its line
    }
  }

  void ReadLines(Transaction& t) {
    auto last_progress = std::chrono::steady_clock::now();
    base::LineFramer framer(base::LineFramer::CrRule::kInLine, kMaxLine,
                            base::LineFramer::CutRule::kPieces);
    // The file offset after the line being taken, or after the last line taken.
    auto offset = [&] { return counts_.from + framer.LinesEnd(); };
    auto take = [&](std::string_view line) {
      if (options_.cancelled && options_.cancelled()) {
        cancelled_ = true;
        throw ImportCancelled("import of " + journal_ + " cancelled");
      }
      ++counts_.lines;
      Feed(line);
      if (pending_.empty()) counts_.to = offset();
      if (in_batch_ >= kImportBatch || batch_bytes_ >= kImportBatchBytes) {
        if (options_.check) options_.check();
        // A position is true only once every row that lines may find as copies was
        // found: before, one of them may stand for a line further on.
        if (options_.resume && counts_.held == held_total_) {
          WritePosition(db_, key_, file_, counts_.to);
        }
        // Let a collector writing to the same database in.
        t.Renew();
        in_batch_ = batch_bytes_ = 0;
      }
      if (options_.progress && counts_.lines % 16384 == 0) {
        auto now = std::chrono::steady_clock::now();
        if (now - last_progress >= std::chrono::seconds(1)) {
          last_progress = now;
          options_.progress(offset(), end_);
        }
      }
    };
    std::string piece;
    for (std::uint64_t read = counts_.from; read < end_;) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, end_ - read));
      piece.clear();
      file_.Read(read, n, piece);
      read += piece.size();
      framer.Push(piece, take);
      if (piece.size() < n) break;  // the file is shorter than it was
    }
    // Only a journal read to its end takes an unfinished last line.
    if (!options_.limit) framer.Finish(take);
    counts_.to = offset();
  }

  // The opening text is held back while its lines come in order, and skipped when all of
  // it came; otherwise its lines are ordinary lines.
  void Feed(std::string_view line) {
    const std::vector<std::string>& block = options_.preamble;
    if (!block.empty() && line == block[pending_.size()]) {
      pending_.emplace_back(line);
      if (pending_.size() == block.size()) {
        counts_.skipped += pending_.size();
        pending_.clear();
      }
      return;
    }
    if (pending_.empty()) {
      Handle(line);
      return;
    }
    std::vector<std::string> again(pending_.begin() + 1, pending_.end());
    const std::string first = std::move(pending_.front());
    pending_.clear();
    Handle(first);
    for (const std::string& l : again) Feed(l);
    Feed(line);
  }

  void Handle(std::string_view line) {
    ParsedLine parsed = ParseLine(line, options_.order);
    const LineKind kind = parsed.kind;
    if (kind != LineKind::kCall && kind != LineKind::kUnparsed && kind != LineKind::kEvent) {
      ++counts_.skipped;
      return;
    }
    if (held_hashes_.count(LineHash(line)) != 0) {
      auto [it, fresh] = seen_.try_emplace(std::string(line));
      if (fresh) it->second.held = db_.CopiesAfter(line, kind, after_.Of(kind));
      if (++it->second.in_journal <= it->second.held) {
        ++counts_.held;
        return;
      }
    }
    db_.Insert(line, parsed, {});
    ++(kind == LineKind::kCall    ? counts_.calls
       : kind == LineKind::kEvent ? counts_.events
                                  : counts_.unparsed);
    ++in_batch_;
    batch_bytes_ += line.size();
    if (options_.check && ++since_check_ == kCheckEvery) {
      since_check_ = 0;
      options_.check();
    }
  }

  Database& db_;
  const std::string& journal_;
  const ImportOptions& options_;
  const JournalFile file_;
  std::uint64_t end_ = 0;
  std::string key_;  // the position's key, when resuming
  ImportCounts counts_;
  RowMarks after_;
  std::unordered_set<std::int64_t> held_hashes_;
  std::uint64_t held_total_ = 0;  // the rows above, to know when every one was matched
  // Per distinct line with copies held: how often the journal had it, how often held.
  struct Seen {
    std::uint64_t in_journal = 0;
    std::uint64_t held = 0;
  };
  std::unordered_map<std::string, Seen> seen_;
  std::vector<std::string> pending_;  // the lines of the opening text so far
  bool bulk_ = false;
  bool cancelled_ = false;
  std::uint64_t in_batch_ = 0, batch_bytes_ = 0, since_check_ = 0;
};

}  // namespace

std::optional<ImportPosition> ReadImportPosition(Database& db, const std::string& journal) {
  return db.ReadPosition(JournalKey(journal));
}

bool RecordImportPosition(Database& db, const std::string& journal, std::uint64_t size) {
  const JournalFile file(journal);
  if (size > file.Size()) return false;
  if (size > 0) {
    std::string last;
    file.Read(size - 1, 1, last);
    if (last != "\n") return false;
  }
  Transaction t(db);
  WritePosition(db, JournalKey(journal), file, size);
  t.Commit();
  return true;
}

ImportCounts Import(Database& db, const std::string& journal, const ImportOptions& options) {
  return Importer(db, journal, options).Run();
}

}  // namespace calls
