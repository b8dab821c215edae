#pragma once
// Diagnostics. Warnings and notes that the user may need are single lines on
// standard error; leveled records go through a facade with no sink installed,
// so they cost nothing unless a sink (a test, a support build) is added.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velna {

enum class LogLevel { Debug, Info, Warn };

struct LogRecord {
  LogLevel level;
  std::string_view target;  // "velna_lib" or "velna_lib::<module>"
  std::string_view message;
};

using LogSink = std::function<void(const LogRecord&)>;

// Installs a sink for leveled records (an empty function removes it).
void set_log_sink(LogSink sink);
bool log_enabled();
void log_record(LogLevel level, std::string_view target, std::string_view message);

inline void log_debug(std::string_view target, std::string_view message) {
  if (log_enabled()) log_record(LogLevel::Debug, target, message);
}
inline void log_info(std::string_view target, std::string_view message) {
  if (log_enabled()) log_record(LogLevel::Info, target, message);
}
inline void log_warn(std::string_view target, std::string_view message) {
  if (log_enabled()) log_record(LogLevel::Warn, target, message);
}

// Writes one line to standard error, whole, even when threads print at once.
void print_line(std::string_view line);

// Writes names as ["a", "b"], the form of the lock-sweep messages.
std::string quoted_list(const std::vector<std::string>& names);

}  // namespace velna
