// The extension directory: "extensions.csv" beside the call database, rows of
// ext,name,department (UTF-8, CSV as RFC 4180; a first row "ext,name,department" is a
// header). Optional: without it extensions have no names. A bad row is skipped and told
// by its line number, never fatal.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace calls {

inline constexpr const char* kDirectoryName = "extensions.csv";

struct DirectoryEntry {
  std::string name, department;
};

class Directory {
 public:
  // An empty directory when the file does not exist; an unreadable one is a problem.
  static Directory Load(const std::string& path);
  // The directory beside a database file.
  static std::string PathBeside(const std::string& database);

  const DirectoryEntry* Find(const std::string& ext) const;
  // "extensions.csv line 4: ..." for each row skipped.
  const std::vector<std::string>& Problems() const { return problems_; }
  std::size_t Size() const { return entries_.size(); }

 private:
  std::unordered_map<std::string, DirectoryEntry> entries_;
  std::vector<std::string> problems_;
};

}  // namespace calls
