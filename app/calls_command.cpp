#include "app/calls_command.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include "app/receive_pipeline.h"
#include "app/settings.h"
#include "calls/database.h"
#include "calls/query.h"

namespace app {

namespace {

const char kUsage[] =
    "Usage: dravik calls import [FILE] [--db FILE] [--date-order DMY|MDY|YMD]\n"
    "       dravik calls list [FILTERS] [--db FILE] [--format table|csv|json]\n"
    "       dravik calls report --by ext|day|month|co|number|hour|weekday|department\n"
    "                           [FILTERS] [--db FILE] [--format table|csv|json]\n"
    "\n"
    "The call database (PBXCALLS.db beside the journal) holds each call record the collector\n"
    "received. import adds the lines of a journal (default PBXSMDR.TXT in the current\n"
    "directory) that the database does not hold yet; importing the same journal again adds\n"
    "nothing. The date order of the PBX's dates is the setting [Calls] DateOrder (DMY).\n"
    "\n"
    "  --db FILE           the database (default PBXCALLS.db in the current directory)\n"
    "  --format F          table (default), csv (RFC 4180 with a header row) or json (one\n"
    "                      object per line)\n"
    "  --help              this text\n"
    "Filters:\n"
    "  --from WHEN         calls from this date (YYYY-MM-DD) or date and time\n"
    "                      (YYYY-MM-DD HH:MM), the PBX's local time\n"
    "  --to WHEN           calls up to this date (the whole day) or date and time\n"
    "  --ext EXT           calls of this extension\n"
    "  --number DIGITS     calls whose dialled or caller number contains DIGITS\n"
    "  --direction D       in, out or internal\n"
    "  --unanswered        incoming calls not answered\n"
    "  --condition CODE    calls with this condition code (e.g. NA, TR, FW)\n"
    "  --limit N           at most N rows\n"
    "\n"
    "list prints date, time, ext, co, direction, number (the other party), caller_id, ddi,\n"
    "ring_s, duration_s, cost, currency, account, condition, line (as received), ext_name\n"
    "and department. The last two come from extensions.csv beside the database (rows of\n"
    "ext,name,department; optional), which report --by department also uses.\n"
    "report prints per key (hour: 00-23, weekday: Mon-Sun): count, answered, unanswered,\n"
    "duration_s, avg_duration_s (of the answered calls) and cost.\n";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The words of a command line as options with values, flags and plain arguments.
class Options {
 public:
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
  std::string Get(const std::string& name, const std::string& fallback = "") const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }
  const std::vector<std::string>& Positional() const { return positional_; }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
};

const std::map<std::string, bool> kQueryOptions = {
    {"--db", true},    {"--format", true}, {"--from", true},      {"--to", true},
    {"--ext", true},   {"--number", true}, {"--direction", true}, {"--unanswered", false},
    {"--limit", true}, {"--by", true},     {"--help", false},     {"--condition", true},
};
const std::map<std::string, bool> kImportOptions = {
    {"--db", true}, {"--date-order", true}, {"--help", false}};

calls::Filter ReadFilter(const Options& o) {
  calls::Filter f;
  for (const char* name : {"--from", "--to"}) {
    if (!o.Has(name)) continue;
    auto when = calls::NormalizeWhen(o.Get(name));
    if (!when) throw UsageError(std::string(name) + " wants YYYY-MM-DD or YYYY-MM-DD HH:MM");
    (std::string(name) == "--from" ? f.from : f.to) = *when;
  }
  f.ext = o.Get("--ext");
  f.number = o.Get("--number");
  if (o.Has("--direction")) {
    const std::string d = o.Get("--direction");
    if (d == "in") {
      f.direction = calls::Direction::kIn;
    } else if (d == "out") {
      f.direction = calls::Direction::kOut;
    } else if (d == "internal") {
      f.direction = calls::Direction::kInternal;
    } else {
      throw UsageError("--direction wants in, out or internal");
    }
  }
  f.unanswered = o.Has("--unanswered");
  f.condition = o.Get("--condition");
  if (o.Has("--limit")) {
    const std::string l = o.Get("--limit");
    std::size_t used = 0;
    long long n = -1;
    try {
      n = std::stoll(l, &used);
    } catch (const std::exception&) {
    }
    if (l.empty() || used != l.size() || n < 0) throw UsageError("--limit wants a number");
    f.limit = n;
  }
  return f;
}

// The date order the settings name, as the window reads them: Config.ini where the
// window would take it from, else the registry file.
calls::DateOrder SettingsDateOrder(const Environment& env) {
  try {
    store::ConfigStore s(StoreLocations(env));
    s.SetIniFile(kConfigIniName);
    s.SetIniPrefix(store::ConfigPathPrefix::ppProgram);
    s.SetRegPath(kConfigRegistryPath);
    s.SetRegRoot(store::ConfigRegRoot::rpLocalMachine);
    std::error_code ec;
    const bool ini =
        std::filesystem::is_regular_file(Environment::Join(env.work_dir, kConfigIniName), ec) ||
        std::filesystem::is_regular_file(env.ConfigIniPath(), ec);
    s.SetTarget(ini ? store::ConfigTarget::itIniFile : store::ConfigTarget::itRegistry);
    if (ini && s.ReadInteger("Configuration", "Source", 0) == 1) {
      s.SetTarget(store::ConfigTarget::itRegistry);
    }
    return calls::DateOrderFromText(s.ReadString("Calls", "DateOrder", "DMY"))
        .value_or(calls::DateOrder::kDMY);
  } catch (const std::exception&) {
    return calls::DateOrder::kDMY;
  }
}

int Import(const std::vector<std::string>& args, const Environment& env) {
  Options o(args, 1, kImportOptions);
  if (o.Has("--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (o.Positional().size() > 1) throw UsageError("import takes one journal");
  const std::string journal =
      o.Positional().empty() ? env.RecordFilePath() : o.Positional().front();
  calls::ImportOptions options;
  if (o.Has("--date-order")) {
    auto order = calls::DateOrderFromText(o.Get("--date-order"));
    if (!order) throw UsageError("--date-order wants DMY, MDY or YMD");
    options.order = *order;
  } else {
    options.order = SettingsDateOrder(env);
  }
  options.preamble = DesignTimeRxLines();
  options.progress = [](std::uint64_t done, std::uint64_t total) {
    std::fprintf(stderr, "dravik calls import: %d%%\n",
                 total ? static_cast<int>(done * 100 / total) : 100);
  };
  {
    // A journal that is not there is the user's mistake, not the database's.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(journal, ec)) {
      std::fprintf(stderr, "dravik calls: no journal %s\n", journal.c_str());
      return 2;
    }
  }
  calls::Database db(o.Get("--db", Environment::Join(env.work_dir, calls::kDatabaseName)),
                     calls::Database::Mode::kWrite);
  const calls::ImportCounts c = calls::Import(db, journal, options);
  std::fprintf(stderr,
               "dravik calls import: %llu lines read, %llu calls added, %llu unparsed lines "
               "added, %llu already held, %llu headers and empty lines\n",
               static_cast<unsigned long long>(c.lines), static_cast<unsigned long long>(c.calls),
               static_cast<unsigned long long>(c.unparsed), static_cast<unsigned long long>(c.held),
               static_cast<unsigned long long>(c.skipped));
  return 0;
}

int Query(const std::vector<std::string>& args, const Environment& env) {
  const bool report = args[0] == "report";
  Options o(args, 1, kQueryOptions);
  if (o.Has("--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!o.Positional().empty()) throw UsageError("unexpected argument " + o.Positional().front());
  const calls::Filter filter = ReadFilter(o);
  auto format = calls::FormatFromText(o.Get("--format", "table"));
  if (!format) throw UsageError("--format wants table, csv or json");
  std::optional<calls::ReportKey> key;
  if (report) {
    if (!o.Has("--by"))
      throw UsageError("report needs --by ext|day|month|co|number|hour|weekday|department");
    key = calls::ReportKeyFromText(o.Get("--by"));
    if (!key)
      throw UsageError("--by wants ext, day, month, co, number, hour, weekday or department");
  } else if (o.Has("--by")) {
    throw UsageError("--by belongs to report");
  }
  const std::string path = o.Get("--db", Environment::Join(env.work_dir, calls::kDatabaseName));
  calls::Database db(path, calls::Database::Mode::kRead);
  const calls::Directory directory = calls::Directory::Load(calls::Directory::PathBeside(path));
  for (const std::string& problem : directory.Problems()) {
    std::fprintf(stderr, "dravik calls: %s\n", problem.c_str());
  }
  auto sink = calls::MakeSink(*format, stdout);
  if (report) {
    calls::Report(db, filter, *key, *sink, &directory);
  } else {
    calls::List(db, filter, *sink, &directory);
  }
  return std::ferror(stdout) ? 1 : 0;
}

}  // namespace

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
  } catch (const UsageError& e) {
    std::fprintf(stderr, "dravik calls: %s (see dravik calls --help)\n", e.what());
    return 2;
  } catch (const calls::NoDatabaseError& e) {
    std::fprintf(stderr, "dravik calls: %s\n", e.what());
    return 2;
  } catch (const calls::SchemaTooNewError& e) {
    std::fprintf(stderr, "dravik calls: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dravik calls: %s\n", e.what());
    return 1;
  }
}

}  // namespace app
