// Whole-file reads and atomic replacement for the store's text files.
//
// Every configuration file is read whole, changed in memory and written back whole. A write
// never touches the file in place: the new content goes to a temporary file in the same
// directory, is flushed to the disk, and is then renamed over the old name, so a crash or a
// full disk leaves either the old file or the new one, never a truncated mix. A file that is
// a symbolic link is replaced at the link's target, keeping the link. An existing file keeps
// its permission bits; a new one is private to its owner (0600), as is the temporary file
// from the moment it exists: the settings hold the scrambled PBX password.
//
// Only regular files are read: anything else at the path (a directory, a FIFO, a device)
// reads as unreadable at once, without waiting on it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace store {

enum class ReadResult {
  kOk,       // content holds the whole file
  kMissing,  // no file at the path (or a path component is not a directory)
  kFailed,   // something is there but could not be read (not a regular file, no access,
             // too big)
};

// Files larger than this are refused rather than loaded: no configuration comes near it.
inline constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;

ReadResult ReadWholeFile(const std::string& path, std::string& content);

// Replaces the file at `path` with `content` atomically. Returns 0 on success, else the
// errno value of the step that failed (nothing is changed then).
int ReplaceFile(const std::string& path, std::string_view content);

// Creates a new, empty temporary file beside `path` for a replacement of it, private to its
// owner (0600), never through a symbolic link or over anything already there: its name is
// `path` + ".tmp." + a process id and a counter. Returns 0 with `temp` naming it and `fd`
// open for writing, else an errno value.
int OpenTemporary(const std::string& path, std::string& temp, int& fd);

// Whether `name` (no directory) is one that OpenTemporary gives for a file named `base`.
bool IsTemporaryOf(std::string_view name, std::string_view base);

// Creates `dir` and its missing parents (mode 0755). Returns 0 or an errno value.
int MakeDirectories(const std::string& dir);

// The directory part of a path ("" for a bare name, "/" for a file in the root).
std::string DirectoryOf(const std::string& path);

// The line ending a text uses: "\r\n", "\n" or "\r" as its first line has, else `fallback`.
std::string_view NewlineOf(std::string_view text, std::string_view fallback);

}  // namespace store
