#pragma once
// What the disk holds at a path, for resolving a whole project's links: each
// folder a link names is listed once, and every link into it is answered
// from that listing, so the disk work follows the folders, not the links (a
// project of a million links to notes that do not exist asks nothing of the
// disk per link).
//
// The answers are those a stat and a realpath of the path would give: a
// folder is opened by the same path text (links followed, ".." as the
// kernel takes it; "." and empty parts, which change nothing, dropped); a
// folder below the root that its parent's listing does not name is missing
// without a look of its own; a name the listing shows as a link or of unknown
// type, a folder that cannot be listed, or one whose file system may ignore
// letter case (where a name need not be listed as it is written) is asked
// of the disk itself, once per path.
//
// Safe for several threads at once. Nothing here writes; a listing is never
// refreshed, so one set of listings serves one pass over the links.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velna {

class FolderListings {
 public:
  // `top`: the project root; a folder below it is known missing from its
  // parent's listing, without a look of its own.
  explicit FolderListings(std::string top);
  ~FolderListings();
  FolderListings(const FolderListings&) = delete;
  FolderListings& operator=(const FolderListings&) = delete;

  // Whether `path` (absolute, or relative to the working folder) names a
  // regular file, links followed.
  bool regular_file(const std::string& path) const;
  // realpath of `path`, asked once per path text.
  std::optional<std::filesystem::path> real_path(const std::string& path) const;

  struct Listing;  // what one folder holds

 private:
  struct State;
  std::shared_ptr<const Listing> listing_of(const std::string& folder) const;
  std::unique_ptr<State> state_;
};

}  // namespace velna
