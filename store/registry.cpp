/*
 * Reads and writes string values of a REGEDIT4 text file by parsing the whole file into a
 * Document: a prelude of everything before the first key header, then one Block per header holding
 * its lines as Items, each kept byte for byte. ReadString and WriteString pick the root's file
 * with FileFor, build the full key path with FullPath, and load the file anew on every call. A
 * write first adds missing key blocks with CreateKey, because SetString needs the key's block,
 * then serializes with Text and replaces the file. Only the lines a write touches or adds change;
 * every other line is written back as it was read.
 */
#include "store/registry.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "store/file_io.h"
#include "store/text.h"

namespace store {
namespace {

// Written as the first line only when a key is added to a document with no blocks and no prelude,
// that is an empty or missing file.
constexpr std::string_view kHeader = "REGEDIT4";
// The ending for new lines when the file has no lines to take one from.
constexpr std::string_view kNewline = "\n";

// One line of a block, or for a value line with continuations all its lines; lines that are not
// values (blank lines, comments, deletion headers such as [-...], anything unparsed) are kept only
// as raw, so Text writes them back unchanged.
struct Item {
  bool is_value = false;
  std::string name;  // value name ("" for the default value)
  std::string raw;   // the line(s) as in the file, line endings included
};

// A key header and the items that follow it up to the next header; header is kept verbatim so that
// blanks around the brackets survive a rewrite.
struct Block {
  std::string path;    // as written in the header, without the brackets
  std::string header;  // the header line as in the file
  std::vector<Item> items;
};

// What a value line holds: is_string for a quoted or hex(2) string, deleted for a '-' data part;
// other types such as dword: leave both false and data empty.
struct Value {
  bool is_string = false;
  bool deleted = false;
  std::string data;
};

// A quoted string starting at s[pos] == '"'; on success pos is just past the closing quote.
std::optional<std::string> ParseQuoted(std::string_view s, std::size_t& pos) {
  std::string out;
  for (std::size_t i = pos + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      pos = i + 1;
      return out;
    }
    // A backslash as the last byte has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 >= s.size()) {
      out.push_back(c);
      continue;
    }
    char e = s[i + 1];
    if (e == '\\' || e == '"') {
      out.push_back(e);
      ++i;
    } else if (e == 'x' && i + 3 < s.size() && HexDigit(s[i + 2]) >= 0 && HexDigit(s[i + 3]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(s[i + 2]) << 4 | HexDigit(s[i + 3])));
      i += 3;
    } else {
      out.push_back(c);  // an unknown escape keeps its backslash
    }
  }
  // No closing quote: pos is left unchanged and the caller gets no string.
  return std::nullopt;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\0':
        out += "\\x00";
        break;
      case '\r':
        out += "\\x0D";
        break;
      case '\n':
        out += "\\x0A";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// A line without its ending (CR LF, LF or CR).
std::string_view StripLineEndView(std::string_view line) {
  // Stripping LF before CR removes a CR LF ending in two steps and a lone LF or CR in one.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}
std::string StripLineEnd(std::string_view line) { return std::string(StripLineEndView(line)); }

// The name of a value line ("name"=... or @=...), with pos just past the '='.
std::optional<std::string> ParseValueName(std::string_view line, std::size_t& pos) {
  std::optional<std::string> name;
  pos = 0;
  // The line is not trimmed first, so a value line indented by blanks stays a plain item; @ alone
  // is the default value, returned as an empty name.
  if (line.substr(0, 1) == "@") {
    name.emplace();
    pos = 1;
  } else if (line.substr(0, 1) == "\"") {
    name = ParseQuoted(line, pos);
  }
  // The '=' must follow the name directly: "a" = "x", with blanks around the '=', is not a value
  // line.
  if (!name || line.substr(pos, 1) != "=") return std::nullopt;
  ++pos;
  return name;
}

// hex(2):41,42,00 with line continuations: the bytes up to the first NUL.
std::string DecodeHexString(std::string_view list) {
  std::string out;
  int high = -1;
  for (char c : list) {
    int d = HexDigit(c);
    // Commas, blanks, backslashes and line breaks reset a pending high nibble, so each byte needs
    // two adjacent digits: 41,42,00 gives "AB" and stops at the 00, while a digit with no adjacent
    // partner, as in 4,1, is dropped.
    if (d < 0) {
      high = -1;
      continue;
    }
    if (high < 0) {
      high = d;
      continue;
    }
    char byte = static_cast<char>(high << 4 | d);
    high = -1;
    if (byte == '\0') break;
    out.push_back(byte);
  }
  return out;
}

Value ParseValueData(std::string_view raw) {
  std::size_t pos = 0;
  // The name was already parsed when the item was built; this call only finds where the data part
  // starts.
  ParseValueName(raw, pos);
  std::string_view data = raw.substr(pos);
  Value v;
  // A quoted string without its closing quote leaves is_string false, so it reads as a value of
  // another type.
  if (data.substr(0, 1) == "\"") {
    std::size_t end = 0;
    if (auto s = ParseQuoted(data, end)) {
      v.is_string = true;
      v.data = std::move(*s);
    }
  } else if (data.substr(0, 1) == "-") {
    v.deleted = true;
  } else if (data.substr(0, 7) == "hex(2):") {
    v.is_string = true;
    v.data = DecodeHexString(data.substr(7));
  }
  return v;
}

// A value line continues onto the next when its text, with blanks trimmed, ends with a backslash.
bool Continues(std::string_view line) {
  std::string content = StripLineEnd(line);
  std::string_view t = TrimBlanks(content);
  return !t.empty() && t.back() == '\\';
}

class Document {
 public:
  explicit Document(std::string_view text) {
    // The BOM is split off first so that the header test sees the first line's '[' as its first
    // byte.
    bom_ = text.substr(0, BomLength(text));
    text.remove_prefix(bom_.size());
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < text.size();) {
      // Each line keeps its ending, so concatenating the lines gives the text back exactly.
      std::size_t next = LineAt(text, pos).next;
      lines.emplace_back(text.substr(pos, next - pos));
      pos = next;
    }
    // Only a text with lines sets newline_ from NewlineOf; an empty one keeps kNewline.
    if (!lines.empty()) newline_ = NewlineOf(text, kNewline);
    // A last line without its ending gets one, so that lines can follow it.
    if (!lines.empty() && !EndsWithLineBreak(lines.back())) lines.back() += newline_;

    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string content = StripLineEnd(lines[i]);
      std::string_view t = TrimBlanks(content);
      // A second byte '-' marks a deletion header such as [-HKEY_...], which stays an item of the
      // preceding block, or of the prelude, instead of opening a block.
      if (t.size() >= 2 && t.front() == '[' && t.back() == ']' && t[1] != '-') {
        // The path is everything between the outer brackets, untrimmed: [ X ] keeps its blanks and
        // so matches only a path that has them.
        blocks_.push_back(Block{std::string(t.substr(1, t.size() - 2)), lines[i], {}});
        continue;
      }
      Item item;
      item.raw = lines[i];
      std::size_t pos = 0;
      // Only value lines gather the following lines into one item, so a continued hex value is
      // found, replaced and kept as a single unit.
      if (auto name = ParseValueName(content, pos)) {
        item.is_value = true;
        item.name = std::move(*name);
        while (Continues(lines[i]) && i + 1 < lines.size()) item.raw += lines[++i];
      }
      // Lines before the first header, such as the REGEDIT4 line, go to the prelude.
      if (blocks_.empty()) {
        prelude_ += item.raw;
      } else {
        blocks_.back().items.push_back(std::move(item));
      }
    }
  }

  // Only the first block with a matching path is searched, and the first value of the name in it
  // wins.
  std::optional<Value> Find(std::string_view path, std::string_view name) const {
    const Block* block = FindBlock(path);
    if (block == nullptr) return std::nullopt;
    for (const Item& item : block->items) {
      if (!item.is_value || !EqualsIgnoreCase(item.name, name)) continue;
      std::string joined;
      // The item's lines are joined without their endings so that ParseValueData sees a single
      // line.
      for (std::size_t pos = 0; pos < item.raw.size();) {
        LineSpan line = LineAt(item.raw, pos);
        joined.append(item.raw, line.begin, line.content_end - line.begin);
        pos = line.next;
      }
      Value v = ParseValueData(joined);
      // A deletion entry "name"=- reads as no value, not as an empty string.
      if (v.deleted) return std::nullopt;
      return v;
    }
    return std::nullopt;
  }

  // Adds a block for `path` and each missing parent below the root; true if any was added.
  bool CreateKey(std::string_view path) {
    std::vector<std::string_view> prefixes;
    for (std::size_t cut = path.find('\\'); cut != std::string_view::npos;
         cut = path.find('\\', cut + 1)) {
      prefixes.push_back(path.substr(0, cut));
    }
    prefixes.push_back(path);
    bool created = false;
    // The root alone always exists; it gets a block only when it is the key itself.
    for (std::size_t i = prefixes.size() > 1 ? 1 : 0; i < prefixes.size(); ++i) {
      // A parent counts as existing through any block at or below it, while the key itself needs a
      // block of its own because SetString writes into it.
      if (i + 1 < prefixes.size() ? KeyExists(prefixes[i]) : FindBlock(prefixes[i]) != nullptr) {
        continue;
      }
      AppendBlock(prefixes[i]);
      created = true;
    }
    return created;
  }

  // Sets a value of the key `path`, which must have a block (CreateKey). An existing value
  // keeps its name as spelled in the file.
  void SetString(std::string_view path, std::string_view name, std::string_view value) {
    // FindBlock cannot fail here only because the caller runs CreateKey first.
    Block* block = FindBlock(path);
    std::size_t insert_at = 0;
    for (std::size_t i = 0; i < block->items.size(); ++i) {
      Item& item = block->items[i];
      if (item.is_value && EqualsIgnoreCase(item.name, name)) {
        // The whole item, continuation lines included, becomes one line; the name keeps the file's
        // spelling, so writing NAME over an existing Name keeps Name.
        item.raw = ValueLine(item.name, value);
        return;
      }
      // insert_at ends just past the last non-blank item, so a new value goes before the blank
      // lines that separate this block from the next: items [v1, blank] give insert_at 1.
      if (!TrimBlanks(StripLineEnd(item.raw)).empty()) insert_at = i + 1;
    }
    block->items.insert(block->items.begin() + static_cast<std::ptrdiff_t>(insert_at),
                        Item{true, std::string(name), ValueLine(name, value)});
  }

  std::string Text() const {
    // An unchanged document gives back the text it was read from, except that a last line lacking
    // an ending has gained one.
    std::string out = bom_ + prelude_;
    for (const Block& block : blocks_) {
      out += block.header;
      for (const Item& item : block.items) out += item.raw;
    }
    return out;
  }

 private:
  // Matches ignoring ASCII case; a later header with the same path is never reached.
  const Block* FindBlock(std::string_view path) const {
    for (const Block& block : blocks_) {
      if (EqualsIgnoreCase(block.path, path)) return &block;
    }
    return nullptr;
  }
  Block* FindBlock(std::string_view path) {
    return const_cast<Block*>(static_cast<const Document*>(this)->FindBlock(path));
  }

  // The name is quoted too, so a name holding '"' or CR cannot break the line; the empty name is
  // written as @.
  std::string ValueLine(std::string_view name, std::string_view value) const {
    return (name.empty() ? std::string("@") : Quote(name)) + "=" + Quote(value) +
           std::string(newline_);
  }

  // A key exists with a block of its own or as the parent of one.
  bool KeyExists(std::string_view path) const {
    for (const Block& block : blocks_) {
      std::string_view p = block.path;
      // The byte after the matched prefix must be '\', so a block for A\BC does not make A\B
      // exist.
      if (p.size() >= path.size() && EqualsIgnoreCase(p.substr(0, path.size()), path) &&
          (p.size() == path.size() || p[path.size()] == '\\')) {
        return true;
      }
    }
    return false;
  }

  static bool EndsWithBlankLine(std::string_view text) {
    // An empty text counts as ending blank, so no separator line is added before the first header
    // there.
    if (text.empty()) return true;
    std::string_view body = StripLineEndView(text);
    std::size_t brk = body.find_last_of("\r\n");
    // After the final ending is removed, only the part after the last remaining break is tested:
    // "REGEDIT4\n" gives false, "REGEDIT4\n\n" gives true.
    return TrimBlanks(body.substr(brk == std::string_view::npos ? 0 : brk + 1)).empty();
  }

  void AppendBlock(std::string_view path) {
    if (blocks_.empty() && prelude_.empty()) {
      prelude_ = std::string(kHeader) + std::string(newline_);
    }
    // With no blocks the prelude is the whole text; otherwise the whole document without its BOM
    // is built to see how it ends.
    std::string tail = blocks_.empty() ? prelude_ : Text().substr(bom_.size());
    // A blank line goes before the new header unless one is there already; a new file thus becomes
    // REGEDIT4, a blank line, then [path].
    if (!EndsWithBlankLine(tail)) {
      if (blocks_.empty()) {
        prelude_ += newline_;
      } else {
        // The blank line becomes a non-value item of the last block, so a later SetString on that
        // block still inserts above it.
        blocks_.back().items.push_back(Item{false, {}, std::string(newline_)});
      }
    }
    blocks_.push_back(
        Block{std::string(path), "[" + std::string(path) + "]" + std::string(newline_), {}});
  }

  std::string bom_;  // a byte-order mark before the first line, written back as it was
  // Everything before the first header, each line with its ending.
  std::string prelude_;
  std::vector<Block> blocks_;
  std::string_view newline_ = kNewline;
};

// "A\\B\\\\C\\" -> "A\\B\\C": empty components are dropped.
std::string NormalizeKey(std::string_view key) {
  std::string out;
  // pos runs up to key.size() so the part after the last backslash is taken; an empty key gives an
  // empty result, and FullPath then names the root alone.
  for (std::size_t pos = 0; pos <= key.size();) {
    std::size_t cut = key.find('\\', pos);
    if (cut == std::string_view::npos) cut = key.size();
    if (cut > pos) {
      if (!out.empty()) out += '\\';
      out += key.substr(pos, cut - pos);
    }
    pos = cut + 1;
  }
  return out;
}

// Root HKEY_CURRENT_USER with key Software\X gives HKEY_CURRENT_USER\Software\X, the form used in
// headers.
std::string FullPath(ConfigRegRoot root, std::string_view key) {
  std::string path(RootKeyName(root));
  std::string rel = NormalizeKey(key);
  if (!rel.empty()) path += "\\" + rel;
  return path;
}

std::string HomeDirectory() {
  // HOME wins when set and non-empty, then the password entry of the real user, then "/".
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

}  // namespace

std::string_view RootKeyName(ConfigRegRoot root) {
  switch (root) {
    case ConfigRegRoot::rpClassesRoot:
      return "HKEY_CLASSES_ROOT";
    case ConfigRegRoot::rpCurrentUser:
      return "HKEY_CURRENT_USER";
    case ConfigRegRoot::rpLocalMachine:
      return "HKEY_LOCAL_MACHINE";
    case ConfigRegRoot::rpUsers:
      return "HKEY_USERS";
    case ConfigRegRoot::rpCurrentConfig:
      return "HKEY_CURRENT_CONFIG";
    case ConfigRegRoot::rpDynData:
      return "HKEY_DYN_DATA";
  }
  // Reached only for a value outside the enumerators.
  return "HKEY_CURRENT_USER";
}

std::string Registry::FileFor(ConfigRegRoot root) const {
  std::string name;
  switch (root) {
    case ConfigRegRoot::rpClassesRoot:
      name = "classes_root";
      break;
    case ConfigRegRoot::rpCurrentUser:
      name = "current_user";
      break;
    case ConfigRegRoot::rpLocalMachine:
      name = "local_machine";
      break;
    case ConfigRegRoot::rpUsers:
      name = "users";
      break;
    case ConfigRegRoot::rpCurrentConfig:
      name = "current_config";
      break;
    case ConfigRegRoot::rpDynData:
      name = "dyn_data";
      break;
  }
  // A set directory holds all six files under their own names; without one, the local machine and
  // current user files share the base name registry.reg in different directories.
  if (!directory_.empty()) return directory_ + "/" + name + ".reg";
  if (root == ConfigRegRoot::rpLocalMachine) return "/etc/dravik/registry.reg";
  if (root == ConfigRegRoot::rpCurrentUser) {
    return HomeDirectory() + "/.config/dravik/registry.reg";
  }
  return "/etc/dravik/" + name + ".reg";
}

std::optional<std::string> Registry::ReadString(ConfigRegRoot root, std::string_view key,
                                                std::string_view name) const {
  std::string text;
  // Any result other than kOk, a missing file included, reads as no value.
  if (ReadWholeFile(FileFor(root), text) != ReadResult::kOk) return std::nullopt;
  std::optional<Value> value = Document(text).Find(FullPath(root, key), name);
  if (!value) return std::nullopt;
  // A value found with another type, such as dword:, raises instead of returning nothing.
  if (!value->is_string) {
    throw RegistryError("Invalid data type for '" + std::string(name) + "'");
  }
  return std::move(value->data);
}

void Registry::WriteString(ConfigRegRoot root, std::string_view key, std::string_view name,
                           std::string_view value) {
  const std::string file = FileFor(root);
  const std::string path = FullPath(root, key);
  const std::string key_error = "Failed to create key " + NormalizeKey(key);
  // A key name is a header line of its own: it cannot carry these bytes.
  if (path.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    throw RegistryError(key_error);
  }
  std::string text;
  // An existing file we cannot read is never replaced: its other keys would be lost.
  if (ReadWholeFile(file, text) == ReadResult::kFailed) throw RegistryError(key_error);
  Document doc(text);
  bool created = doc.CreateKey(path);
  doc.SetString(path, name, value);
  // The directory is made before the file is replaced; either failing raises, with the key message
  // when this write added a block.
  if (MakeDirectories(DirectoryOf(file)) != 0 || ReplaceFile(file, doc.Text()) != 0) {
    throw RegistryError(created ? key_error : "Failed to set data for '" + std::string(name) + "'");
  }
}

}  // namespace store
