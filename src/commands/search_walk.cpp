// The parallel walk of a search: folders are listed and their files searched
// on several threads at once, and what they find is handed on in walk order.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>

#include "commands/project_paths.hpp"
#include "commands/project_search.hpp"
#include "platform/unique_fd.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Files searched as one task: large enough that hand-offs cost little,
// small enough that a folder of many files is shared out between threads.
constexpr size_t kFilesPerRun = 32;
constexpr size_t kSearchListingBufferBytes = 64 * 1024;
constexpr unsigned kMaxThreads = 16;

// A folder held open while names inside it are still to be opened.
struct OpenFolder {
  UniqueFd fd;
  std::string path;    // the full path, for log lines
  std::string prefix;  // below the root: "" or "a/b/"
};

// Consecutive files of one folder's listing, searched as one task.
struct FileRun {
  std::shared_ptr<const OpenFolder> folder;
  std::string names;  // raw names, each followed by a NUL
  std::vector<FoundFile> found;
  bool done = false;  // guarded by Walk::mutex
};

struct FolderNode;

// One entry of a folder's listing: a run of files or a subfolder.
struct Item {
  std::unique_ptr<FileRun> run;
  std::unique_ptr<FolderNode> folder;
};

// A folder's place in the answer: its entries in listing order once listed.
struct FolderNode {
  std::shared_ptr<const OpenFolder> parent;  // none for the folder the walk starts at
  std::string raw_name;                      // in the parent; the full path for the start
  std::string path;                          // the full path
  std::string prefix;
  std::vector<Item> items;
  bool listed = false;  // guarded by Walk::mutex
};

// A task and its place in the walk: the indexes of the entries that lead to
// it, four bytes each, most significant first, so that comparing the keys as
// bytes compares walk order.
struct Task {
  std::string key;
  FolderNode* folder = nullptr;
  FileRun* run = nullptr;
  bool operator<(const Task& other) const { return key > other.key; }  // the earliest on top
};

std::string child_key(const std::string& parent, size_t index) {
  std::string key = parent;
  for (int shift = 24; shift >= 0; shift -= 8) key += static_cast<char>((index >> shift) & 0xFF);
  return key;
}

struct Walk {
  explicit Walk(SearchContext& c) : ctx(c) {}
  SearchContext& ctx;
  std::mutex mutex;
  std::condition_variable work_ready;  // workers wait here
  std::condition_variable item_ready;  // the collecting thread waits here
  // The earliest task in walk order first, so that the answer's first files
  // are searched first and a capped search ends early.
  std::priority_queue<Task> tasks;
  size_t busy = 0;
  bool stop = false;
};

struct WorkerScratch {
  explicit WorkerScratch(const SearchMatcher& matcher) : file(matcher) {}
  FileSearchScratch file;
  std::unique_ptr<char[]> listing = std::make_unique_for_overwrite<char[]>(kSearchListingBufferBytes);
};

// Lists the node's folder into runs and subfolders, as collect_searchable_files
// walks it: hidden names and links left out, an unlistable folder empty.
void list_folder(FolderNode& node, WorkerScratch& scratch) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  UniqueFd fd(node.parent ? ::openat(node.parent->fd.fd, node.raw_name.c_str(), kFlags | O_NOFOLLOW)
                          : ::open(node.raw_name.c_str(), kFlags));
  node.parent.reset();
  if (!fd.valid()) return;
  auto folder = std::make_shared<OpenFolder>(OpenFolder{std::move(fd), node.path, node.prefix});
  const int dir_fd = folder->fd.fd;
  std::unique_ptr<FileRun> run;
  const auto end_run = [&] {
    if (run) node.items.push_back(Item{std::move(run), nullptr});
  };
  size_t in_run = 0;
  std::string name_text;
  for (;;) {
    const ssize_t n = ::getdents64(dir_fd, scratch.listing.get(), kSearchListingBufferBytes);
    if (n <= 0) break;  // the end, or an error: what was listed stands
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(scratch.listing.get() + at);
      at += d->d_reclen;
      const std::string_view name = d->d_name;
      const SearchEntry kind = search_entry_kind(dir_fd, d->d_name, d->d_type);
      if (kind == SearchEntry::Skip) continue;
      if (kind == SearchEntry::Folder) {
        end_run();
        in_run = 0;
        auto child = std::make_unique<FolderNode>();
        child->parent = folder;
        child->raw_name = name;
        child->path = node.path + "/" + std::string(name);
        child->prefix = node.prefix + std::string(name_as_text(name, name_text)) + "/";
        node.items.push_back(Item{nullptr, std::move(child)});
        continue;
      }
      if (!run) {
        run = std::make_unique<FileRun>();
        run->folder = folder;
      }
      run->names.append(name);
      run->names.push_back('\0');
      if (++in_run == kFilesPerRun) {
        end_run();
        in_run = 0;
      }
    }
  }
  end_run();
}

void search_run(SearchContext& ctx, FileRun& run, WorkerScratch& scratch) {
  const OpenFolder& folder = *run.folder;
  for (size_t at = 0; at < run.names.size();) {
    const char* name = run.names.c_str() + at;
    const std::string_view raw(name);
    at += raw.size() + 1;
    search_file_at(ctx, folder.fd.fd, name, folder.path, folder.prefix, raw, scratch.file, run.found);
  }
  run.folder.reset();  // the folder's descriptor closes with its last run
  std::string().swap(run.names);
}

void work(Walk& walk) {
  WorkerScratch scratch(walk.ctx.matcher);
  for (;;) {
    Task task;
    {
      std::unique_lock lock(walk.mutex);
      walk.work_ready.wait(lock, [&] { return walk.stop || !walk.tasks.empty() || walk.busy == 0; });
      if (walk.stop || walk.tasks.empty()) return;  // stopped, or nothing left anywhere
      task = walk.tasks.top();
      walk.tasks.pop();
      ++walk.busy;
    }
    if (task.folder) {
      list_folder(*task.folder, scratch);
    } else {
      search_run(walk.ctx, *task.run, scratch);
    }
    bool wake_workers = false;
    {
      std::lock_guard lock(walk.mutex);
      --walk.busy;
      if (task.run) {
        task.run->done = true;
      } else {
        FolderNode& node = *task.folder;
        node.listed = true;
        for (size_t i = 0; i < node.items.size(); ++i) {
          const Item& item = node.items[i];
          walk.tasks.push(Task{child_key(task.key, i), item.folder.get(), item.run.get()});
        }
        wake_workers = !node.items.empty();
      }
      wake_workers = wake_workers || (walk.busy == 0 && walk.tasks.empty());
    }
    walk.item_ready.notify_one();
    if (wake_workers) walk.work_ready.notify_all();
  }
}

// Hands the node's finds to the collector in walk order, freeing what it
// has handed on; false once the collector is full.
bool hand_on(Walk& walk, FolderNode& node, SearchCollector& collector) {
  {
    std::unique_lock lock(walk.mutex);
    walk.item_ready.wait(lock, [&] { return node.listed; });
  }
  for (auto& item : node.items) {
    if (item.run) {
      {
        std::unique_lock lock(walk.mutex);
        walk.item_ready.wait(lock, [&] { return item.run->done; });
      }
      for (auto& found : item.run->found) {
        if (!collector.add(std::move(found.file), std::move(found.outcome)) || collector.full()) return false;
      }
      item.run.reset();
    } else {
      if (!hand_on(walk, *item.folder, collector)) return false;
      item.folder.reset();
    }
  }
  return true;
}

// The cores this process may run on (a process held to two cores gets two
// threads, not one for every core of the machine).
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int count = CPU_COUNT(&set); count > 0) return static_cast<unsigned>(count);
  }
  return std::thread::hardware_concurrency();
}

}  // namespace

void search_folder_in_parallel(SearchContext& ctx, const fs::path& folder, std::string rel_prefix,
                               SearchCollector& collector) {
  Walk walk(ctx);
  FolderNode start;
  start.raw_name = folder.native();
  start.path = folder.native();
  start.prefix = std::move(rel_prefix);
  walk.tasks.push(Task{"", &start, nullptr});

  const unsigned wanted = std::clamp(usable_cores(), 1u, kMaxThreads);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < wanted; ++t) {
    try {
      threads.emplace_back(work, std::ref(walk));
    } catch (const std::exception&) {
      break;  // fewer threads: the search only runs slower
    }
  }
  if (threads.empty()) {
    search_listed_files(ctx, collect_searchable_files(ctx.root, folder), collector);
    return;
  }
  hand_on(walk, start, collector);
  {
    std::lock_guard lock(walk.mutex);
    walk.stop = true;
  }
  walk.work_ready.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace velna
