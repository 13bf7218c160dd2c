/*
 * Runs the "calls" subcommands: import fills a local SQLite call database from a journal, while
 * list and report print calls from a local or central database. RunCallsCommand picks the
 * subcommand. Import and Query parse the words with Options against their own table of known
 * options, then read the date order or encoding from the [Calls] settings when needed. Both open a
 * local database through WithDatabase, which leaves a damaged file as it found it. Every exception
 * ends in base::CommandFailed, which turns it into the exit status.
 */
#include "app/calls_command.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include "app/receive_pipeline.h"
#include "app/settings.h"
#include "app/settings_place.h"
#include "calls/central.h"
#include "calls/database.h"
#include "calls/filter_reader.h"
#include "calls/import.h"
#include "calls/query.h"

namespace app {

namespace {

// Printed in full for each form of help: "help", "-h" and "--help" as the command, and --help
// after import, list or report.
const char kUsage[] =
    "Usage: dravik calls import [FILE] [--db FILE] [--date-order DMY|MDY|YMD]\n"
    "       dravik calls list [FILTERS] [--db FILE] [--format table|csv|json]\n"
    "       dravik calls report --by ext|day|month|co|number|hour|weekday|department|site\n"
    "                           [FILTERS] [--db FILE] [--format table|csv|json]\n"
    "\n"
    "The call database (PBXCALLS.db beside the journal) holds each call record the collector\n"
    "received. import adds the lines of a journal (default PBXSMDR.TXT in the current\n"
    "directory) that the database does not hold yet; importing the same journal again adds\n"
    "nothing.\n"
    "\n"
    "  --db FILE           the database (default PBXCALLS.db in the current directory), or\n"
    "                      for list and report a central PostgreSQL database: a URI\n"
    "                      (postgresql://user@host/dbname?sslmode=verify-full) or a libpq\n"
    "                      key=value string; the password comes from ~/.pgpass or\n"
    "                      PGPASSFILE. Over a central database list adds a site column.\n"
    "  --date-order O      import: how the PBX writes dates, DMY, MDY or YMD (default: the\n"
    "                      setting [Calls] DateOrder, else DMY)\n"
    "  --by KEY            report: one row per ext, day, month, co, number or site, and\n"
    "                      currency\n"
    "  --format F          table (default), csv (RFC 4180 with a header row) or json (one\n"
    "                      object per line); all three in UTF-8\n"
    "  --help              this text\n"
    "Filters (list and report):\n"
    "  --from WHEN         calls from this date (YYYY-MM-DD) or date and time\n"
    "                      (YYYY-MM-DD HH:MM), the PBX's local time\n"
    "  --to WHEN           calls up to this date (the whole day) or date and time\n"
    "  --ext EXT           calls of this extension\n"
    "  --number DIGITS     calls whose number or caller id contains DIGITS\n"
    "  --direction D       in, out or internal\n"
    "  --unanswered        incoming calls not answered\n"
    "  --condition CODE    calls with this condition code (e.g. NA, TR, FW)\n"
    "  --limit N           at most N rows\n"
    "  --site SITE         calls of this site (central database only)\n"
    "\n"
    "list prints date, time, ext, co, direction, number (the other party), caller_id, ddi,\n"
    "ring_s, duration_s, cost, currency, account, condition, line (as received), ext_name\n"
    "and department. The last two come from extensions.csv beside the database (rows of\n"
    "ext,name,department; optional), which report --by department also uses.\n"
    "report prints per key (hour: 00-23, weekday: Mon-Sun) and currency: count, answered,\n"
    "unanswered, duration_s, avg_duration_s (of the answered calls), cost and currency;\n"
    "sums of different currencies are never added up.\n"
    "\n"
    "Settings ([Calls] in Config.ini or the registry file): DateOrder (DMY, MDY or YMD;\n"
    "default DMY) and Encoding, the PBX's code page that list and report convert to UTF-8\n"
    "(windows-1250 (default), windows-1252, iso-8859-1, iso-8859-2 or utf-8).\n";

using base::SettingError;
using base::UsageError;

// The words of a command line as options with values, flags and plain arguments.
class Options {
 public:
  // Reads args from `first` on. Words not starting with "--" are plain arguments, a lone "--" is
  // dropped, and "-h" is plain here. An option takes its value after "=" or from the next word.
  // For example, {"--db", "x.db"} gives "--db" the value "x.db". A value option takes the next
  // word even if it starts with "--": "--db --limit" sets --db to "--limit". Flags are stored with
  // an empty value.
  Options(const std::vector<std::string>& args, std::size_t first,
          const std::map<std::string, bool>& known) {
    for (std::size_t i = first; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a.rfind("--", 0) != 0 || a == "--") {
        if (a != "--") positional_.push_back(a);
        continue;
      }
      std::string name = a, value;
      bool has_value = false;
      if (auto eq = a.find('='); eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        has_value = true;
      }
      auto it = known.find(name);
      // Unknown names, flags given a value, missing values and repeats each throw UsageError.
      if (it == known.end()) throw UsageError("unknown option " + name);
      const bool takes_value = it->second;
      if (takes_value && !has_value) {
        if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
        value = args[++i];
      } else if (!takes_value && has_value) {
        throw UsageError(name + " takes no value");
      }
      if (values_.count(name)) throw UsageError(name + " given twice");
      values_[name] = value;
    }
  }
  bool Has(const std::string& name) const { return values_.count(name) > 0; }
  // Returns `fallback` only for an absent option; a flag that is present returns "".
  std::string Get(const std::string& name, const std::string& fallback = "") const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }
  const std::vector<std::string>& Positional() const { return positional_; }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
};

// The bool says whether the option takes a value; list and report share this table.
const std::map<std::string, bool> kQueryOptions = {
    {"--db", true},        {"--format", true}, {"--from", true},      {"--to", true},
    {"--ext", true},       {"--number", true}, {"--direction", true}, {"--unanswered", false},
    {"--limit", true},     {"--by", true},     {"--help", false},     {"--site", true},
    {"--condition", true},
};
const std::map<std::string, bool> kImportOptions = {
    {"--db", true}, {"--date-order", true}, {"--help", false}};

calls::Filter ReadFilter(const Options& o) {
  try {
    // Adapts Options to the filter reader's lookup by bare name. The flag --unanswered stores "",
    // so it is passed on as "1".
    return calls::ReadFilter(
        [&o](const std::string& name) -> std::optional<std::string> {
          const std::string option = "--" + name;
          if (!o.Has(option)) return std::nullopt;
          return name == "unanswered" ? "1" : o.Get(option);
        },
        "--");
  } catch (const calls::FilterError& e) {
    // Rethrown as a UsageError, so a bad filter counts as a bad option.
    throw UsageError(e.what());
  }
}

// A setting of [Calls] where the collector keeps its settings; `fallback` when it is absent.
// A settings file that cannot be read stops the command (SettingError).
std::string CallsSetting(const Environment& env, const char* key, const char* fallback) {
  const SettingsPlace place = LocateSettings(env);
  try {
    // Any exception while opening or reading the settings yields `fallback`; LocateSettings runs
    // outside the try.
    return OpenSettings(env, place)->ReadString("Calls", key, fallback);
  } catch (const std::exception&) {
    return fallback;
  }
}

calls::DateOrder SettingsDateOrder(const Environment& env) {
  // Missing setting: DMY. Text that names no known order stops the command with the accepted
  // names.
  const std::string text = CallsSetting(env, "DateOrder", "DMY");
  auto order = calls::DateOrderFromText(text);
  if (!order) {
    throw SettingError("the setting [Calls] DateOrder=" + text + " is not one of " +
                       calls::kDateOrderNames);
  }
  return *order;
}

calls::Encoding SettingsEncoding(const Environment& env) {
  // Defaults to windows-1250 and rejects unknown names the same way.
  const std::string text = CallsSetting(env, "Encoding", "windows-1250");
  auto encoding = calls::EncodingFromText(text);
  if (!encoding) {
    throw SettingError("the setting [Calls] Encoding=" + text + " is not one of " +
                       calls::kEncodingNames);
  }
  return *encoding;
}

// Runs `use` on the database at `path`. A file found damaged on the way is left as it was:
// the -wal and -shm files that opening it made beside it are removed again.
template <typename Use>
void WithDatabase(const std::string& path, calls::Database::Mode mode, Use use) {
  // Records which of the -wal and -shm files are absent before opening; only those may be removed
  // afterwards.
  std::vector<std::string> made;
  for (const char* suffix : {"-wal", "-shm"}) {
    if (access((path + suffix).c_str(), F_OK) != 0) made.push_back(path + suffix);
  }
  try {
    calls::Database db(path, mode);
    use(db);
  } catch (const calls::DatabaseError& e) {
    // Errors other than a damaged file propagate unchanged.
    if (!e.Corrupt()) throw;
    for (const std::string& f : made) {
      // A log with anything in it is not ours to remove.
      std::error_code ec;
      // A -shm file made here is always removed, a -wal file only when empty. file_size with an
      // error code returns -1 on failure, so a -wal that cannot be sized is kept.
      if (f.ends_with("-shm") || std::filesystem::file_size(f, ec) == 0) unlink(f.c_str());
    }
    throw calls::NotADatabaseError(path + " is not a call database or is damaged (" + e.what() +
                                   "); it is left as it is");
  }
}

int Import(const std::vector<std::string>& args, const Environment& env) {
  // args[0] is "import", so the options start at index 1.
  Options o(args, 1, kImportOptions);
  if (o.Has("--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // At most one journal; with none, the environment's record file is used.
  if (o.Positional().size() > 1) throw UsageError("import takes one journal");
  const std::string journal =
      o.Positional().empty() ? env.RecordFilePath() : o.Positional().front();
  calls::ImportOptions options;
  // A --date-order option wins over the setting, and only the setting's absence falls back to DMY.
  if (o.Has("--date-order")) {
    auto order = calls::DateOrderFromText(o.Get("--date-order"));
    if (!order) throw UsageError("--date-order wants DMY, MDY or YMD");
    options.order = *order;
  } else {
    options.order = SettingsDateOrder(env);
  }
  options.preamble = DesignTimeRxLines();
  // Progress goes to stderr as a whole percentage; 250 of 1000 bytes prints 25%, and a total of 0
  // prints 100%.
  options.progress = [](std::uint64_t done, std::uint64_t total) {
    std::fprintf(stderr, "dravik calls import: %d%%\n",
                 total ? static_cast<int>(done * 100 / total) : 100);
  };
  {
    // A journal that is not there is the user's mistake, not the database's.
    std::error_code ec;
    // Checked before any database is opened, so a wrong path exits with 2 and creates no files.
    if (!std::filesystem::is_regular_file(journal, ec)) {
      std::fprintf(stderr, "dravik calls: no journal %s\n", journal.c_str());
      return 2;
    }
  }
  // A connection string for --db is refused here; import writes only local files.
  if (calls::IsCentralConninfo(o.Get("--db"))) {
    throw UsageError("import fills a local database; collectors push it to a central one");
  }
  const std::string path = o.Get("--db", Environment::Join(env.work_dir, calls::kDatabaseName));
  {
    // SQLite would take an empty file for an empty database; it is more likely a file
    // that lost its contents, so it is not filled.
    std::error_code ec;
    // An existing zero-length file is refused; a path that does not exist passes this check.
    if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == 0) {
      throw calls::NotADatabaseError(path + " is not a call database (an empty file)");
    }
  }
  calls::ImportCounts c;
  // Opened for writing; a damaged file ends in NotADatabaseError through WithDatabase.
  WithDatabase(path, calls::Database::Mode::kWrite, [&](calls::Database& db) {
    // Rows of an earlier version first, so that copy counting compares like with like.
    db.Upgrade(options.order);
    c = calls::Import(db, journal, options);
  });
  // Counts go to stderr, the same stream as progress.
  std::fprintf(stderr,
               "dravik calls import: %llu lines read, %llu calls added, %llu unparsed lines "
               "added, %llu already held, %llu headers and empty lines, %llu events\n",
               static_cast<unsigned long long>(c.lines), static_cast<unsigned long long>(c.calls),
               static_cast<unsigned long long>(c.unparsed), static_cast<unsigned long long>(c.held),
               static_cast<unsigned long long>(c.skipped),
               static_cast<unsigned long long>(c.events));
  return 0;
}

int Query(const std::vector<std::string>& args, const Environment& env) {
  // args[0] is "list" or "report", the only two that RunCallsCommand sends here.
  const bool report = args[0] == "report";
  Options o(args, 1, kQueryOptions);
  if (o.Has("--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // list and report take options only.
  if (!o.Positional().empty()) throw UsageError("unexpected argument " + o.Positional().front());
  const calls::Filter filter = ReadFilter(o);
  // The format defaults to table.
  auto format = calls::FormatFromText(o.Get("--format", "table"));
  if (!format) throw UsageError("--format wants table, csv or json");
  std::optional<calls::ReportKey> key;
  if (report) {
    // report requires --by with a known key, and list rejects --by.
    if (!o.Has("--by")) {
      throw UsageError("report needs --by ext|day|month|co|number|hour|weekday|department|site");
    }
    key = calls::ReportKeyFromText(o.Get("--by"));
    if (!key) {
      throw UsageError("--by wants ext, day, month, co, number, hour, weekday, department or site");
    }
  } else if (o.Has("--by")) {
    throw UsageError("--by belongs to report");
  }
  // Read before any database is opened, so a bad Encoding setting stops the command first.
  const calls::Encoding encoding = SettingsEncoding(env);
  const std::string where = o.Get("--db", Environment::Join(env.work_dir, calls::kDatabaseName));
  // The --db text alone decides between the central and the local database.
  const bool central_db = calls::IsCentralConninfo(where);
  // The names of the extensions: beside the local database, or in the current directory
  // when reading a central one.
  const calls::Directory directory = calls::Directory::Load(calls::Directory::PathBeside(
      central_db ? Environment::Join(env.work_dir, calls::kDatabaseName) : where));
  // Problems in the directory file are only reported; the command goes on.
  for (const std::string& problem : directory.Problems()) {
    std::fprintf(stderr, "dravik calls: %s\n", problem.c_str());
  }
  auto run = [&](calls::QuerySource& source) {
    // Checked inside run because only the opened source knows whether it has sites. A local source
    // rejects --site and --by site.
    if ((!filter.site.empty() || key == calls::ReportKey::kSite) && !source.HasSites()) {
      throw UsageError(std::string(filter.site.empty() ? "--by site" : "--site") +
                       " needs a central database (--db postgresql://...)");
    }
    auto sink = calls::MakeSink(*format, stdout, encoding);
    if (report) {
      calls::Report(source, filter, *key, *sink, &directory);
    } else {
      calls::List(source, filter, *sink, &directory);
    }
  };
  if (central_db) {
    calls::CentralConnection central(where);
    central.EnsureSchema(false);
    calls::CentralSource source(central);
    run(source);
  } else {
    // A local database is opened read-only, with the same cleanup on damage as import.
    WithDatabase(where, calls::Database::Mode::kRead, [&](calls::Database& db) {
      calls::SqliteSource source(db);
      run(source);
    });
  }
  // A failed write to stdout, such as a closed pipe, gives exit status 1 even though the query
  // ran.
  return std::ferror(stdout) ? 1 : 0;
}

}  // namespace

// Every exception below, whether usage, setting or database, ends in CommandFailed with the
// "dravik calls" prefix.
int RunCallsCommand(const std::vector<std::string>& args, const Environment& env) {
  try {
    if (args.empty()) throw UsageError("which command: import, list or report?");
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (command == "import") return Import(args, env);
    if (command == "list" || command == "report") return Query(args, env);
    throw UsageError("unknown command " + command);
  } catch (const std::exception& e) {
    return base::CommandFailed("dravik calls", e);
  }
}

}  // namespace app
