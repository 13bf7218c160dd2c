/*
 * Reads the extension directory file into a map from extension digits to name and department, and
 * gathers one message per row it refuses. Load reads the whole file, drops a leading byte order
 * mark and pulls records one at a time with NextRecord. NextRecord splits quoted fields and counts
 * line ends, so each message names the line where its record began. Find then looks extensions up
 * in the finished map.
 */
#include "calls/directory.h"

#include "calls/encoding.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace calls {

namespace {

// One record of the file from `pos` (it may span lines inside quotes); false at the end.
// `lines` counts the line ends passed; `error` is set for a broken quote.
bool NextRecord(const std::string& text, std::size_t& pos, std::vector<std::string>& fields,
                int& lines, std::string& error) {
  fields.clear();
  error.clear();
  if (pos >= text.size()) return false;
  std::string field;
  bool quoted = false, was_quoted = false;
  while (pos < text.size()) {
    const char c = text[pos++];
    // Inside quotes, a doubled quote stands for one quote character, and commas and line ends are
    // kept as text.
    if (quoted) {
      if (c == '"' && pos < text.size() && text[pos] == '"') {
        field += '"';
        ++pos;
      } else if (c == '"') {
        quoted = false;
      } else {
        if (c == '\n') ++lines;
        field += c;
      }
    } else if (c == '"' && field.empty() && !was_quoted) {
      quoted = was_quoted = true;
    } else if (c == ',') {
      fields.push_back(field);
      field.clear();
      was_quoted = false;
    } else if (c == '\n') {
      ++lines;
      break;
    } else if (c == '\r' && pos < text.size() && text[pos] == '\n') {
      continue;
    } else {
      if (was_quoted) error = "text after a closing quote";
      field += c;
    }
  }
  if (quoted) error = "a quote is not closed";
  // The field in progress is always pushed, so a returned record has at least one field and
  // `fields[0]` is safe to read.
  fields.push_back(field);
  return true;
}

// Only spaces and tabs are trimmed.
std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

// "data/calls.db" gives "data/extensions.csv"; a path with no slash gives the bare file name.
std::string Directory::PathBeside(const std::string& database) {
  const auto slash = database.rfind('/');
  return slash == std::string::npos ? kDirectoryName
                                    : database.substr(0, slash + 1) + kDirectoryName;
}

Directory Directory::Load(const std::string& path) {
  Directory d;
  std::error_code ec;
  // A missing file gives an empty directory with no problem reported.
  if (!std::filesystem::exists(path, ec)) return d;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    d.problems_.push_back(path + ": cannot be read (" + std::strerror(errno) + ")");
    return d;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);  // a spreadsheet's byte order mark
  const std::string where = std::string(kDirectoryName) + " line ";
  std::size_t pos = 0;
  int lines = 0;
  std::vector<std::string> fields;
  std::string error;
  bool first = true;
  while (true) {
    const int line = lines + 1;
    if (!NextRecord(text, pos, fields, lines, error)) break;
    // Only the first record can be a header, and only its first field is checked.
    const bool header = first && Trim(fields[0]) == "ext";
    first = false;
    if (header) continue;
    if (fields.size() == 1 && Trim(fields[0]).empty()) continue;  // an empty line
    auto skip = [&](const std::string& why) {
      d.problems_.push_back(where + std::to_string(line) + ": " + why + "; skipped");
    };
    if (!error.empty()) {
      skip(error);
      continue;
    }
    if (fields.size() < 2 || fields.size() > 3) {
      skip("wants ext,name,department, has " + std::to_string(fields.size()) + " fields");
      continue;
    }
    const std::string ext = Trim(fields[0]);
    // Digits only, compared as strings, so "012" and "12" are different extensions.
    if (ext.empty() || ext.find_first_not_of("0123456789") != std::string::npos) {
      skip("the extension \"" + ext + "\" is not a number");
      continue;
    }
    DirectoryEntry e{Trim(fields[1]), fields.size() > 2 ? Trim(fields[2]) : ""};
    if (!IsUtf8(e.name) || !IsUtf8(e.department)) {
      skip("not UTF-8 text");
      continue;
    }
    // emplace leaves an existing entry in place, so the first row for an extension is kept.
    if (!d.entries_.emplace(ext, std::move(e)).second) {
      skip("extension " + ext + " is named twice; the first row counts");
    }
  }
  return d;
}

const DirectoryEntry* Directory::Find(const std::string& ext) const {
  auto it = entries_.find(ext);
  // The pointer points into the map and stays valid while this directory is alive and unchanged.
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace calls
