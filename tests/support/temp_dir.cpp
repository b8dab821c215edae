/*
 * Gives tests a folder of their own on the real disk, and the helpers to fill it, read it back and
 * compare its state over time. The constructor makes a uniquely named folder and the destructor
 * deletes it, so paths taken from the object are valid only during its life. Both snapshot
 * functions share one walk, which turns each entry into a string of its time and bytes, so that
 * comparing two maps is enough to find a change.
 */
#include "support/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace velna::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "velna-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and path_ can be
  // set only after it.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The file system calls below report through ec, as an exception leaving a destructor would end
  // the test program.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The check and the change come before the iterator moves on, since it enters this folder on
    // the next step. Links are passed over because changing permissions would follow them to their
    // target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  // The walk yields only what lies below path_, so the top folder needs its own call.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(std::string_view rel, std::string_view contents) const {
  const fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  write_file(p, contents);
  return p;
}

fs::path TempDir::mkdir(std::string_view rel) const {
  const fs::path p = path_ / rel;
  fs::create_directories(p);
  return p;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Read in large pieces into one string: a test may read a record of tens
  // of megabytes, which a string stream copies over and over as it grows.
  std::string text;
  // The last read comes up short and fails, but gcount still tells how much arrived: 70000 bytes
  // come as 65536 and then 4464.
  char piece[1 << 16];
  while (in.read(piece, sizeof piece) || in.gcount() > 0) text.append(piece, static_cast<size_t>(in.gcount()));
  return text;
}

void write_file(const fs::path& p, std::string_view contents) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

namespace {

std::map<std::string, std::string> walk(const fs::path& folder, bool users_only) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const auto& e = *it;
    if (users_only && e.path().filename().string().starts_with(".velna")) {
      // Has to be called before the loop's increment, which would otherwise go into the folder;
      // the continue alone skips just its own entry.
      if (e.is_directory()) it.disable_recursion_pending();
      continue;
    }
    // lstat gives a link's own time, not that of its target.
    struct stat st{};
    ::lstat(e.path().c_str(), &st);
    // The nanoseconds make a rewrite within the same second visible even when the bytes are equal.
    std::string state = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (e.is_regular_file()) state += ":" + read_file(e.path());
    out[fs::relative(e.path(), folder).string()] = state;
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> snapshot(const fs::path& folder) { return walk(folder, false); }

std::map<std::string, std::string> snapshot_of_user_files(const fs::path& folder) { return walk(folder, true); }

void set_age_seconds(const fs::path& p, double seconds) {
  const auto now = fs::file_time_type::clock::now();
  // The cast turns fractional seconds into the file clock's own ticks, so an age such as 0.5
  // works.
  const auto t = now - std::chrono::duration_cast<fs::file_time_type::duration>(
                           std::chrono::duration<double>(seconds));
  fs::last_write_time(p, t);
}

}  // namespace velna::testing
