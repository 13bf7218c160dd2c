// Readers of what the programs under test write: a flat JSON object per line (pbxsim's
// --log-fields, the JSON output of "calls list") and RFC 4180 CSV.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "e2e_process.h"

namespace e2e {

// JSON null is "null", text as it is.
using Object = std::map<std::string, std::string>;

// One flat JSON object as pbxsim writes it: text without escapes, numbers, null, true,
// false.
inline Object ParseFlatJson(const std::string& s) {
  Object o;
  std::size_t i = s.find('{');
  if (i == std::string::npos) throw HarnessError("not an object: " + s);
  ++i;
  while (i < s.size() && s[i] != '}') {
    if (s[i] == ',' || s[i] == ' ') {
      ++i;
      continue;
    }
    const std::size_t k1 = s.find('"', i) + 1, k2 = s.find('"', k1);
    const std::string key = s.substr(k1, k2 - k1);
    i = s.find(':', k2) + 1;
    if (s[i] == '"') {
      const std::size_t v2 = s.find('"', i + 1);
      o[key] = s.substr(i + 1, v2 - i - 1);
      i = v2 + 1;
    } else {
      const std::size_t v2 = s.find_first_of(",}", i);
      o[key] = s.substr(i, v2 - i);
      i = v2;
    }
  }
  return o;
}

inline  // RFC 4180: rows end in CR LF; a quoted field may hold commas, quotes (doubled) and line
    // ends.
    std::vector<std::vector<std::string>>
    ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(field);
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      row.push_back(field);
      field.clear();
      rows.push_back(row);
      row.clear();
      ++i;
    } else {
      field += c;
    }
  }
  if (!field.empty() || !row.empty()) throw HarnessError("CSV without its last CR LF");
  return rows;
}

}  // namespace e2e
