#pragma once
// Reading project text files whatever their encoding, and telling text from
// binary files. Callers test first and read second.
#include <filesystem>
#include <string>

#include "support/result.hpp"

namespace velna {

inline constexpr size_t kBinarySniffBytes = 8192;

// Sniffs the first 8192 bytes (one read): binary when they hold more NUL
// bytes than max(n / 200, 4); a UTF-16 byte-order mark means text.
Result<bool> is_binary_file(const std::filesystem::path& path);
// The same sniff from the read position of an open file.
Result<bool> is_binary_fd(int fd);

// The decoded text: UTF-8 (a byte-order mark dropped), UTF-16 with a
// byte-order mark, else Windows-1252.
Result<std::string> read_text_file(const std::filesystem::path& path);

// The sniff on bytes already read (n = bytes.size(), at most 8192 of them).
bool looks_binary(std::string_view first_block);

// The decoding of read_text_file on bytes already read.
Result<std::string> decode_text_bytes(std::string bytes, std::string_view path_for_log);

}  // namespace velna
