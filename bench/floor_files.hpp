#pragma once
// The bare file work behind the floors some benchmarks report: the files a
// change must leave on disk, written and flushed the fastest way, with none
// of the program's own code around them. What a change costs above its
// floor is the program's; the floor itself stays while the stored files do.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fd_io.hpp"

namespace velna::floor_files {

// How a file's bytes reach it: through a temp file renamed over it (every
// stored file that may exist already), as a new file (a content blob), or
// added at its end (the recent activity).
enum class How { Replace, Create, Append };

struct DurableFile {
  std::filesystem::path path;
  std::string_view bytes;
  How how = How::Replace;
};

// Writes every file, starts their writing-out, flushes them all, then
// renames the temp files into place, each step on `threads` threads (on this
// one when 1); false when any step failed.
inline bool write_all_durably(const std::vector<DurableFile>& files, unsigned threads = 8) {
  std::vector<int> fds(files.size(), -1);
  std::atomic<bool> ok{true};
  const auto temp_of = [](const DurableFile& f) {
    return f.path.parent_path() / ("." + f.path.filename().string() + ".tmp");
  };
  const auto on_threads = [&](auto&& work) {
    if (threads <= 1) {  // one file or a few: a thread would cost more than it saves
      for (size_t i = 0; i < files.size(); ++i) {
        if (!work(i)) ok = false;
      }
      return;
    }
    std::atomic<size_t> next{0};
    std::vector<std::thread> running;
    for (unsigned t = 0; t < threads; ++t) {
      running.emplace_back([&] {
        for (size_t i = next++; i < files.size(); i = next++) {
          if (!work(i)) ok = false;
        }
      });
    }
    for (auto& t : running) t.join();
  };
  on_threads([&](size_t i) {
    const How how = files[i].how;
    const std::filesystem::path target = how == How::Replace ? temp_of(files[i]) : files[i].path;
    fds[i] = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (how == How::Append ? O_APPEND : O_TRUNC), 0644);
    return fds[i] >= 0 && write_all(fds[i], files[i].bytes) == 0;
  });
  // Every file's writing-out is started before the first flush waits, so
  // the flushes share the device's time and the journal's commits.
  on_threads([&](size_t i) { return fds[i] >= 0 && ::sync_file_range(fds[i], 0, 0, SYNC_FILE_RANGE_WRITE) == 0; });
  on_threads([&](size_t i) { return ::fdatasync(fds[i]) == 0; });
  on_threads([&](size_t i) {
    if (fds[i] >= 0) ::close(fds[i]);
    return files[i].how != How::Replace || ::rename(temp_of(files[i]).c_str(), files[i].path.c_str()) == 0;
  });
  return ok;
}

}  // namespace velna::floor_files
