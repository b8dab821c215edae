#pragma once
// Reading a whole file with the operating system's error on failure, and the
// identity of a file, so that a caller can tell whether the file it read is
// still the one at its path.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/result.hpp"

struct stat;

namespace velna {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileContents {
  std::string bytes;
  FileIdentity identity;
};

// The whole file; the error is the operating system's text alone (a folder
// answers "Is a directory (os error 21)").
Result<FileContents> read_whole_file(const std::filesystem::path& path);

// Everything that is left to read from an open descriptor (the descriptor
// stays open); the error is the operating system's text alone.
Result<std::string> read_all_from(int fd);
// The same into `bytes`, whose room is kept for the next read.
Status read_all_into(int fd, std::string& bytes);

// Whether what is left to read of `fd` is exactly `expected`: read in chunks
// into one buffer the calling thread keeps, so that checking a large file
// makes no fresh buffer of its size (whose pages would all be faulted in,
// once per check). False on a read error.
bool reads_exactly(int fd, std::string_view expected);

// The whole file as UTF-8 text; the error is the operating system's text, or
// "stream did not contain valid UTF-8".
Result<FileContents> read_utf8_file(const std::filesystem::path& path);

// The identity a file's status gives.
FileIdentity file_identity_of(const struct stat& st);

// The identity of what is at the path now (links followed); none when nothing is.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Whether a metadata query on the path (links followed) succeeds.
inline bool path_metadata_ok(const std::filesystem::path& path) { return file_identity(path).has_value(); }

}  // namespace velna
