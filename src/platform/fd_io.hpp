#pragma once
// Writing through a file descriptor and asking about an entry without
// following a link.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace velna {

// The longest name of one folder entry, in bytes (the file systems' limit).
inline constexpr size_t kMaxNameBytes = 255;

// Writes every byte, retrying after interruptions; 0, or the errno value of
// the failed write.
int write_all(int fd, std::string_view bytes);

// Appends the bytes [offset, end) of `from` at the write position of `to`,
// in the kernel where it can; 0, or the errno value of the failure (EIO when
// `from` ends early).
int copy_bytes(int from, off_t offset, off_t end, int to);

// Whether anything (a broken link included) exists at the path, and whether
// it is a symbolic link; links are not followed.
bool exists_no_follow(const std::filesystem::path& p);
bool is_symlink_entry(const std::filesystem::path& p);

}  // namespace velna
