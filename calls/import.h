// Importing a journal into the call database: the lines the database lacks, read piece by
// piece, with copy counting so that the same journal imported twice adds nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "calls/database.h"

namespace calls {

// The journal to import does not exist.
class NoJournalError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

struct ImportCounts {
  std::uint64_t from = 0;      // the byte of the journal the reading began at
  std::uint64_t to = 0;        // the byte after the last line taken
  std::uint64_t lines = 0;     // lines read from the journal
  std::uint64_t calls = 0;     // calls added
  std::uint64_t unparsed = 0;  // unparsed rows added
  std::uint64_t held = 0;      // calls or unparsed lines the database already held
  std::uint64_t skipped = 0;   // headers, rules, empty lines, the preamble
  std::uint64_t events = 0;    // records that are not calls, added
};

std::optional<ImportPosition> ReadImportPosition(Database& db, const std::string& journal);
// Records that the database holds the journal's lines up to `size`, as an import that
// ended there would, so that the next one reads only what follows: for a writer that
// stored the lines itself. False, and nothing recorded, when the journal is shorter or
// `size` is not at the end of a line.
bool RecordImportPosition(Database& db, const std::string& journal, std::uint64_t size);

struct ImportOptions {
  DateOrder order = DateOrder::kDMY;
  // The window's opening text, which a journal starts with when the collector made it
  // (and holds in its middle when two journals were joined): skipped wherever the whole
  // block stands, and only the whole block.
  std::vector<std::string> preamble;
  // Only the first `limit` bytes of the journal count (whole lines).
  std::optional<std::uint64_t> limit;
  // Called now and then with the bytes read so far and the total.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  // Asked at every line; true ends the import with ImportCancelled. What was committed
  // stays, and copy counting lets a later import go on from there.
  std::function<bool()> cancelled;
  // Called every few thousand rows and before every commit; throwing ends the import
  // (the collector's free space reserve).
  std::function<void()> check;
  // Read only what follows the position recorded for this journal, when the journal still
  // matches it, and record the new one (the collector's catch-up).
  bool resume = false;
};

// An import or upgrade stopped because the program is ending; no fault of the database.
class ImportCancelled : public base::Error {
 public:
  explicit ImportCancelled(const std::string& message)
      : base::Error(message, base::ErrorKind::kCancelled) {}
};

// Adds the journal's lines that the database lacks: for each distinct line text, only the
// copies beyond those already held, so importing the same journal again adds nothing and
// identical lines stay separate calls. A line ends at LF, with one CR before it removed.
// The journal is read piece by piece, never whole. Commits in batches, so a collector
// writing at the same time waits only briefly. Throws DatabaseError (the journal
// unreadable, the database failing).
ImportCounts Import(Database& db, const std::string& journal, const ImportOptions& options);

}  // namespace calls
