/*
 * Holds at most one sink for leveled records, and writes plain lines to standard error under a
 * separate lock.
 */
#include "support/log.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace velna {
namespace {

std::mutex sink_mutex;
std::shared_ptr<LogSink> current_sink;
// Mirrors whether current_sink is set, so log_enabled needs no lock; log_record checks the pointer
// again.
std::atomic<bool> sink_installed{false};
std::mutex stderr_mutex;

}  // namespace

void set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex);
  current_sink = sink ? std::make_shared<LogSink>(std::move(sink)) : nullptr;
  sink_installed = current_sink != nullptr;
}

bool log_enabled() { return sink_installed.load(std::memory_order_relaxed); }

void log_record(LogLevel level, std::string_view target, std::string_view message) {
  // The copy keeps the sink alive if it is replaced meanwhile, and calling it unlocked lets a sink
  // log or install another.
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = current_sink;
  }
  if (sink) (*sink)(LogRecord{level, target, message});
}

void print_line(std::string_view line) {
  std::lock_guard lock(stderr_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Names are not escaped; an empty list gives [].
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace velna
