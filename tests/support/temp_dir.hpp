#pragma once
// A folder under the system temp folder that is removed with everything in it
// when the test ends.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace velna::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  // Writes a file (creating parent folders) and returns its full path.
  std::filesystem::path write(std::string_view rel, std::string_view contents) const;
  std::filesystem::path mkdir(std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view contents);
// Every entry below a folder (links not followed) with its last-write time
// and, for a file, its bytes: two snapshots differ when anything was created,
// changed or removed.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder);
// The same, of the user's files only: Velna's own folders (`.velna…`) are not
// walked, as a background job of a running back end may write and remove
// files in them while the walk goes on.
std::map<std::string, std::string> snapshot_of_user_files(const std::filesystem::path& folder);
// Sets a file's last-write time this many seconds in the past (negative: future).
void set_age_seconds(const std::filesystem::path& p, double seconds);

}  // namespace velna::testing
