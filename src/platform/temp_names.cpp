// Temp file names: making them, and reading the writer back from them.
#include "platform/temp_names.hpp"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

namespace velna {
namespace {

constexpr std::string_view kStoreMarker = ".tmp.";
constexpr std::string_view kDocumentMarker = ".tmp.velna-";
constexpr size_t kTagDigits = 16;

// Drawn once; a failed draw falls back on the clock (the marker still says
// whose file it is).
std::string draw_tag() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    bits = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(now.tv_sec) ^
           static_cast<std::uint64_t>(::getpid());
  }
  return fmt::format("{:016x}", bits);
}

const std::string& process_tag() {
  static const std::string tag = draw_tag();
  return tag;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<pid>.<number>" at the end of a name; the pid, or none.
std::optional<long> writer_and_number(std::string_view rest) {
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view pid = rest.substr(0, dot);
  const std::string_view number = rest.substr(dot + 1);
  // Longer than any number a long holds: nobody's pid.
  if (!all_digits(pid) || pid.size() > 18 || !all_digits(number)) return std::nullopt;
  long value = 0;
  for (const char c : pid) value = value * 10 + (c - '0');
  return value;
}

}  // namespace

std::string store_temp_name(std::string_view name, long pid, std::uint64_t number) {
  return fmt::format("{}{}{}.{}", name, kStoreMarker, pid, number);
}

std::string document_temp_name(std::string_view name, long pid, std::uint64_t number, size_t max_bytes) {
  const std::string suffix = fmt::format("{}{}.{}.{}", kDocumentMarker, process_tag(), pid, number);
  const size_t room = max_bytes > suffix.size() + 1 ? max_bytes - suffix.size() - 1 : 0;
  return fmt::format(".{}{}", name.substr(0, std::min(name.size(), room)), suffix);
}

std::optional<long> store_temp_writer(std::string_view name) {
  const size_t at = name.rfind(kStoreMarker);
  if (at == std::string_view::npos) return std::nullopt;
  return writer_and_number(name.substr(at + kStoreMarker.size()));
}

std::optional<long> document_temp_writer(std::string_view name) {
  const size_t at = name.rfind(kDocumentMarker);
  // Hidden, with at least one character of the document's name.
  if (at == std::string_view::npos || at < 2 || !name.starts_with('.')) return std::nullopt;
  const std::string_view rest = name.substr(at + kDocumentMarker.size());
  if (rest.size() <= kTagDigits || rest[kTagDigits] != '.') return std::nullopt;
  const std::string_view tag = rest.substr(0, kTagDigits);
  if (!std::all_of(tag.begin(), tag.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  return writer_and_number(rest.substr(kTagDigits + 1));
}

}  // namespace velna
