/*
 * Tells binary files from text by counting NUL bytes in the first block, and turns text files into
 * UTF-8. Reading tries a byte-order mark first, then plain UTF-8, and falls back to Windows-1252.
 * Open and read failures come back as error texts, while a guessed or damaged encoding is only
 * logged.
 */
#include "encoding/text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "encoding/decoders.hpp"
#include "encoding/utf8.hpp"
#include "platform/error_text.hpp"
#include "platform/file_read.hpp"
#include "platform/unique_fd.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace velna {
namespace {

constexpr std::string_view kEncodingLogTarget = "velna_lib::encoding";

}  // namespace

bool looks_binary(std::string_view block) {
  const size_t n = block.size();
  // Must come before the count: ASCII text in UTF-16 is half zeros and would pass for binary.
  if (n >= 2 && (block.substr(0, 2) == "\xFF\xFE" || block.substr(0, 2) == "\xFE\xFF")) return false;
  const size_t zeros = count_byte(block, '\0');
  // A full block of 8192 bytes may hold 40 zeros and is binary at 41; below 1000 bytes the limit
  // stays 4. An empty file is text.
  return zeros > std::max<size_t>(n / 200, 4);
}

Result<bool> is_binary_fd(int fd) {
  char buffer[kBinarySniffBytes] = {};
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(fmt::format("Failed to read file: {}", os_error_text(errno)));
  return looks_binary(std::string_view(buffer, static_cast<size_t>(n)));
}

Result<bool> is_binary_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(fmt::format("Failed to open file: {}", os_error_text(errno)));
  return is_binary_fd(fd.fd);
}

Result<std::string> decode_text_bytes(std::string bytes, std::string_view path_for_log) {
  const std::string_view view = bytes;
  if (view.empty()) return std::string();
  if (view.size() >= 3 && view.substr(0, 3) == "\xEF\xBB\xBF") {
    // A marked file must be valid UTF-8 to its end: it fails here and never falls back to
    // Windows-1252. The index in the error counts from after the mark.
    if (const auto error = find_utf8_error(view.substr(3))) {
      return fail(fmt::format("Invalid UTF-8 after BOM: {}", utf8_error_text(*error)));
    }
    bytes.erase(0, 3);
    return bytes;
  }
  const bool big_endian = view.substr(0, 2) == "\xFE\xFF";
  if (big_endian || view.substr(0, 2) == "\xFF\xFE") {
    DecodedText decoded =
        decode_with_bom_sniffing(view.substr(2), big_endian ? TextEncoding::Utf16Be : TextEncoding::Utf16Le);
    if (decoded.had_errors) {
      log_warn(kEncodingLogTarget, fmt::format("Encoding: UTF-16 {} decoding had errors for {}", big_endian ? "BE" : "LE",
                                       path_for_log));
    }
    return std::move(decoded.text);
  }
  // Validity is tested before Windows-1252 because that decoder accepts every byte and would
  // garble real UTF-8.
  if (is_valid_utf8(view)) return bytes;
  std::string text;
  decode_windows_1252(view, text);
  log_info(kEncodingLogTarget, fmt::format("Encoding: decoded {} as Windows-1252 (not valid UTF-8)", path_for_log));
  return text;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto contents = read_whole_file(path);
  if (!contents) return fail(fmt::format("Failed to read file: {}", contents.error()));
  return decode_text_bytes(std::move(contents->bytes), path.native());
}

}  // namespace velna
