/*
 * Dispatches the "dravik web" command to one of three paths: printing its help, storing a login
 * password, or serving the call database. RunWebCommand looks for --help among all words first,
 * then takes --set-password only as the sole word, and otherwise calls Serve. Serve merges the
 * command line with the [Web] settings (an option beats a setting, a setting beats the built-in
 * default) and refuses unsafe exposures with status 2. It then hands the options to RunServer,
 * which blocks until a signal or the server's own end. Any exception ends in CommandFailed, whose
 * exit status follows the error's kind.
 */
#include "app/web_command.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "app/settings.h"
#include "app/settings_place.h"
#include "app/status_command.h"
#include "calls/database.h"
#include "store/registry.h"
#include "web/auth.h"
#include "web/server.h"

namespace app {

namespace {

const char kUsage[] =
    "Usage: dravik web [--db FILE] [--listen ADDR:PORT]\n"
    "       dravik web --set-password\n"
    "\n"
    "Serves the call database (PBXCALLS.db) to browsers: the calls, live, with filters, CSV\n"
    "downloads and reports. It only reads the database, so it never slows the collector.\n"
    "\n"
    "  --db FILE           the database (default [Web] Database, else PBXCALLS.db in the\n"
    "                      current directory)\n"
    "  --listen ADDR:PORT  where to serve (default [Web] Listen, else 127.0.0.1:8080);\n"
    "                      [::1]:PORT for IPv6. Port 0 takes a free one. Without a password\n"
    "                      only a loopback address is served.\n"
    "  --set-password      read a password of at least 8 characters from the terminal (or\n"
    "                      one line of standard input) and keep its Argon2id hash in [Web]\n"
    "                      PasswordHash of the settings, a file others then have no right\n"
    "                      to; from then on every page needs a login\n"
    "  --help              this text\n"
    "\n"
    "Settings ([Web] in Config.ini beside the program, or the registry file):\n"
    "  Listen, Database, PasswordHash, and Certificate= and Key= (PEM files) for HTTPS.\n"
    "  Hosts=NAME[,NAME...]: with a password, the only host names answered (default any;\n"
    "  without a password only localhost, 127.0.0.1, [::1] and the listening address).\n"
    "  MetricsToken=TOKEN: with a password, what /metrics (the collector's state in the\n"
    "  Prometheus text format) wants as \"Authorization: Bearer TOKEN\" instead of a login.\n"
    "  PlainHttp=1: serve a password over plain HTTP on a non-loopback address (refused\n"
    "  otherwise: it would travel in clear).\n";

using base::UsageError;

// The settings where the collector keeps them; with none at all a new Config.ini beside
// the program is the place.
std::unique_ptr<store::ConfigStore> OpenSettings(const Environment& env, std::string* where) {
  const SettingsPlace place = LocateSettings(env);
  if (where) *where = place.Where();
  // A Config.ini that exists but is not the one in use only draws a notice on standard error; the
  // settings still open.
  if (!place.unused_ini.empty())
    std::fprintf(stderr, "dravik web: %s\n", place.UnusedNotice().c_str());
  return app::OpenSettings(env, place);
}

constexpr std::size_t kMinPassword = 8;

// On a terminal, echo is off only while each line is read and is restored after it, and the
// password must be typed twice. From a pipe or file, one line is taken and a trailing CR is
// dropped, so a CRLF file works. Empty or failed input leaves the string empty and fails the
// length check below.
std::string ReadPassword() {
  std::string first;
  if (isatty(STDIN_FILENO)) {
    termios old{};
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    auto ask = [&](const char* prompt) {
      std::fputs(prompt, stderr);
      std::fflush(stderr);
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
      std::string line;
      std::getline(std::cin, line);
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
      // The Enter typed by the user was not echoed, so the newline is printed here to keep the
      // next output on its own line.
      std::fputs("\n", stderr);
      return line;
    };
    first = ask("New password for dravik web: ");
    if (ask("The same again: ") != first) throw UsageError("the two passwords differ");
  } else {
    std::getline(std::cin, first);
    if (!first.empty() && first.back() == '\r') first.pop_back();
  }
  if (first.size() < kMinPassword) {
    throw UsageError("the password needs at least " + std::to_string(kMinPassword) + " characters");
  }
  return first;
}

int SetPassword(const Environment& env) {
  const std::string password = ReadPassword();
  const std::string hash = web::HashPassword(password);
  std::string where;
  auto s = OpenSettings(env, &where);
  // The file whose mode is narrowed below is the registry's local-machine file or Config.ini,
  // matching where the settings were opened.
  const bool registry = s->Target() == store::ConfigTarget::itRegistry;
  const std::string file =
      registry ? store::Registry(env.registry_dir).FileFor(store::ConfigRegRoot::rpLocalMachine)
               : env.ConfigIniPath();
  std::error_code ec;
  // Checked before the write, because the write may create the file; this decides between keeping
  // the old mode and using 0640.
  const bool existed = std::filesystem::exists(file, ec);
  try {
    s->WriteString("Web", "PasswordHash", hash);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dravik web: cannot store the password in %s: %s\n", where.c_str(),
                 e.what());
    return 1;
  }
  // The hash can be guessed at offline: others get no right to the file, whatever its mode
  // was (the owner and group stay; a new file is readable by its group, for a service).
  struct stat st;
  if (stat(file.c_str(), &st) == 0) {
    // The mask keeps the special, owner and group bits and clears the others' bits. For example,
    // an existing 0664 becomes 0660. If stat fails, the mode is left as it is and the password
    // still counts as set.
    const mode_t mode = existed ? (st.st_mode & 07770) : 0640;
    if (chmod(file.c_str(), mode) != 0) {
      std::fprintf(stderr, "dravik web: cannot take others' rights to %s: %s\n", file.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  std::fprintf(stderr,
               "dravik web: password set ([Web] PasswordHash in %s); a running dravik web "
               "uses it after a restart\n",
               where.c_str());
  return 0;
}

// "ADDR:PORT" or "[ADDR]:PORT".
std::pair<std::string, int> ParseListen(const std::string& text) {
  // Example: "[::1]:8080" gives host "::1" and port "8080". A bare IPv6 address such as "::1:80"
  // has more than one colon and is refused, so it must be bracketed.
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find("]:");
    if (close == std::string::npos) throw UsageError("--listen wants ADDR:PORT or [ADDR]:PORT");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) {
      throw UsageError("--listen wants ADDR:PORT or [ADDR]:PORT");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // The length check comes before stoi, so stoi never sees a number too big for an int. "65536"
  // passes the digit test but fails the range test.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    throw UsageError("the port of --listen wants 0 to 65535");
  }
  // Only "localhost" is mapped; any other name fails the address check below.
  if (host == "localhost") host = "127.0.0.1";
  // The buffer is larger than either address form and is only written to; just the validity of the
  // parse is used.
  std::string probe(64, '\0');
  if (inet_pton(AF_INET, host.c_str(), probe.data()) != 1 &&
      inet_pton(AF_INET6, host.c_str(), probe.data()) != 1) {
    throw UsageError("--listen wants an IP address, not " + host);
  }
  return {host, std::stoi(port)};
}

// The options of "dravik web" that serves: --db and --listen, empty when not given.
void ReadServeArgs(const std::vector<std::string>& args, std::string& db, std::string& listen) {
  // Both "--db X" and "--db=X" forms are read, and a later occurrence overrides an earlier one.
  // "--db=" yields an empty value, which counts as not given. Any other word, including
  // --set-password when it is not first, is refused.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const char* name) {
      if (i + 1 >= args.size()) throw UsageError(std::string(name) + " needs a value");
      // Advances i past the value, so the loop does not read the value as an option.
      return args[++i];
    };
    if (a == "--db") {
      db = value("--db");
    } else if (a.rfind("--db=", 0) == 0) {
      db = a.substr(5);
    } else if (a == "--listen") {
      listen = value("--listen");
    } else if (a.rfind("--listen=", 0) == 0) {
      listen = a.substr(9);
    } else {
      throw UsageError("unknown option " + a);
    }
  }
}

// Serves until SIGTERM or SIGINT, or until the server ends by itself.
int RunServer(const web::ServerOptions& options) {
  // The signals are taken by one thread that stops the server; every thread started
  // from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // The signals are blocked before the server exists, so any thread it starts inherits the mask,
  // and only sigwait in the waiter receives them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  web::Server server(options);
  server.Bind();
  std::printf("dravik web: serving %s at %s%s\n", options.database.c_str(),
              server.Address().c_str(), options.password_hash.empty() ? "" : " (login needed)");
  std::fflush(stdout);
  std::error_code ec;
  if (!std::filesystem::exists(options.database, ec)) {
    std::fprintf(stderr,
                 "dravik web: no call database at %s yet; the page says so until there is one\n",
                 options.database.c_str());
  }
  std::thread waiter([&server, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    // Stop makes the Run below return.
    server.Stop();
  });
  server.Run();
  // Run() ends by a signal, or by itself: then the waiter is woken to end too.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  // Returns 0 whether a signal or the server itself ended the run; Bind and Run failures leave by
  // exception instead.
  return 0;
}

int Serve(const std::vector<std::string>& args, const Environment& env) {
  std::string db, listen;
  ReadServeArgs(args, db, listen);
  auto settings = OpenSettings(env, nullptr);
  // A setting that cannot be read counts as unset, the same as an empty one.
  auto setting = [&](const char* key) {
    try {
      return settings->ReadString("Web", key, "");
    } catch (const std::exception&) {
      return std::string();
    }
  };
  web::ServerOptions options;
  if (!listen.empty()) {
    std::tie(options.host, options.port) = ParseListen(listen);
  } else if (listen = setting("Listen"); !listen.empty()) {
    try {
      std::tie(options.host, options.port) = ParseListen(listen);
    } catch (const UsageError&) {
      // Not the option's fault: the setting is named.
      throw SettingError("the setting [Web] Listen=" + listen + " is not ADDR:PORT or [ADDR]:PORT");
    }
  } else {
    std::tie(options.host, options.port) = ParseListen("127.0.0.1:8080");
  }
  if (db.empty()) db = setting("Database");
  // With neither an option nor a setting, the database is the standard name in the working
  // directory.
  options.database = db.empty() ? Environment::Join(env.work_dir, calls::kDatabaseName) : db;
  options.password_hash = setting("PasswordHash");
  options.metrics_token = setting("MetricsToken");
  {
    // The collector that fills the database keeps its journal, and the journal's state,
    // beside it.
    const std::string journal = Environment::Join(
        std::filesystem::path(options.database).parent_path().string(), "PBXSMDR.TXT");
    // Both callbacks capture the journal path by value and read the collector's state afresh on
    // each call.
    options.metrics = [journal] {
      return MetricsText(ReadCollectorState(journal), kStatusCriticalMin);
    };
    options.collector_alarm = [journal] { return QuietAlarmText(ReadCollectorState(journal)); };
  }
  options.certificate = setting("Certificate");
  options.key = setting("Key");
  {
    // "Hosts=office-pbx, office-pbx.example.com": names may be separated by commas or spaces.
    std::string hosts = setting("Hosts");
    // Example: "a, b" becomes "a  b", and the stream splits it into the two names "a" and "b".
    for (char& c : hosts) {
      if (c == ',') c = ' ';
    }
    std::istringstream names(hosts);
    for (std::string name; names >> name;) options.hosts.push_back(name);
  }
  // The connection counts as plain only when both Certificate and Key are empty; setting either
  // one counts as HTTPS here.
  const bool plain = options.certificate.empty() && options.key.empty();
  if (!options.password_hash.empty() && plain && !web::IsLoopback(options.host)) {
    if (setting("PlainHttp") != "1") {
      std::fprintf(stderr,
                   "dravik web: %s is reachable from other machines, and over plain HTTP the "
                   "password would travel in clear: set [Web] Certificate= and Key= for HTTPS "
                   "(or [Web] PlainHttp=1 to accept that)\n",
                   options.host.c_str());
      return 2;
    }
    std::fprintf(stderr,
                 "dravik web: warning: plain HTTP on %s ([Web] PlainHttp=1): the password and "
                 "the session travel in clear\n",
                 options.host.c_str());
  }
  {
    // The PBX's code page, as the calls command reads it.
    std::string text;
    try {
      // The same default as the calls command uses, so both read the PBX bytes alike when the
      // setting is absent or unreadable.
      text = settings->ReadString("Calls", "Encoding", "windows-1250");
    } catch (const std::exception&) {
      text = "windows-1250";
    }
    const auto encoding = calls::EncodingFromText(text);
    if (!encoding) {
      std::fprintf(stderr, "dravik web: the setting [Calls] Encoding=%s is not one of %s\n",
                   text.c_str(), calls::kEncodingNames);
      return 2;
    }
    options.encoding = *encoding;
  }
  // Checked after the settings are parsed, so a bad encoding is reported first. A loopback host
  // needs no password.
  if (options.password_hash.empty() && !web::IsLoopback(options.host)) {
    std::fprintf(stderr,
                 "dravik web: %s is reachable from other machines, which needs a password: run "
                 "\"dravik web --set-password\" first (without one only 127.0.0.1 or ::1 is "
                 "served)\n",
                 options.host.c_str());
    return 2;
  }
  return RunServer(options);
}

}  // namespace

int RunWebCommand(const std::vector<std::string>& args, const Environment& env) {
  try {
    for (const std::string& a : args) {
      // Help wins wherever it stands, even after --set-password.
      if (a == "--help" || a == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      }
    }
    if (!args.empty() && args[0] == "--set-password") {
      if (args.size() > 1) throw UsageError("--set-password takes nothing else");
      return SetPassword(env);
    }
    return Serve(args, env);
  } catch (const std::exception& e) {
    return base::CommandFailed("dravik web", e);
  }
}

}  // namespace app
