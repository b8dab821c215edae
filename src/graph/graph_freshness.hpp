#pragma once
// Whether the link graph's entries still match the files on disk.
//
// An entry is current as of the moment the graph was last compared with the
// whole project (loaded, rebuilt, or caught up after a scan). Files written
// after that moment by another program or another Velna process are not in
// the graph; the graph's own `updated_at` says nothing about them, since it
// moves with every change this process makes. So a graph is caught up with
// the disk before it is written: the stored stamp then never claims a file
// the writer did not see, and the next open's scan, which trusts the stamp,
// finds every change.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/graph_records.hpp"

namespace velna {

// One walk of the project: the files found and, for each, whether it was
// written since the stamp it was compared with (less a margin for coarse
// file-system clocks) or could not be looked at. `started` is the UTC clock
// text of the walk's start: what the graph is current as of once the files
// the walk lists are caught up.
struct DiskScan {
  std::string started;
  std::vector<std::string> found;
  std::vector<char> written;
};

// Walks the project and compares each file's last-write time with `stamp`
// (UTC clock text). None when the stamp cannot be read or the project is not
// there. Takes no lock.
std::optional<DiskScan> scan_disk_since(const std::filesystem::path& root, const std::string& stamp);

// The files whose entries may no longer match the disk: every file found
// that was written since or that the graph does not hold (a file of a kind it
// holds no key for only when written since), every key of the graph the walk
// did not find, and every file links led to that has no key and is gone.
// Expects the graph lock held (or the graph owned).
std::vector<std::string> stale_graph_files(const DiskScan& scan, const GraphIndex& graph,
                                           const std::filesystem::path& root);

// Reads the files the scan found written since its stamp into the graph
// (refresh_graph_paths), except those of a kind it holds no key for, left
// to the next open's refresh; true when the graph changed. Those are the changes
// a newer stamp would hide. Files added before the stamp and keys whose
// files are gone are left as they are: the next refresh finds them whatever
// the stamp says, and an entry is not dropped on a walk's word alone.
// Expects the graph lock held (or the graph owned).
bool catch_up_with_disk(GraphIndex& graph, const std::filesystem::path& root, const DiskScan& scan);

// Catches an index up with the disk on the calling thread when it was
// compared with the disk at `checked_at` ("" not known: left as it is).
void catch_up_before_save(GraphIndex& graph, const std::filesystem::path& root, const std::string& checked_at);

}  // namespace velna
