/*
 * Answers where a folder is stored by two independent routes: the cloud provider comes from the
 * text of the path alone, while the network question is put to the kernel through statfs and, for
 * FUSE, the mount table. check_project_storage joins the two answers for the current home folder.
 * Separately, the iCloud functions read folder listings for placeholder names, and the eviction
 * check builds on that listing. Nothing is kept between calls, and a failed system query is
 * answered as "no" or with a shorter list instead of an error.
 */
#include "cloud_detect/cloud_detect.hpp"

#include <sys/vfs.h>

#include <string_view>

#include "platform/home.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

// Components split on "/" and "\", empty ones dropped.
std::vector<std::string_view> components(std::string_view p) {
  // The pieces are views into the caller's text, which must outlive them.
  std::vector<std::string_view> out;
  size_t start = 0;
  // The loop runs one step past the last character so that a final component without a trailing
  // separator is also taken: "/home//u" gives "home" and "u".
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/' || p[i] == '\\') {
      if (i > start) out.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool same_component(std::string_view a, std::string_view b, bool first) {
  // Only a drive letter ("C:") compares without regard to case.
  if (first && a.size() == 2 && b.size() == 2 && a[1] == ':' && b[1] == ':') {
    // The casts matter because std::tolower is undefined for negative values, which a plain char
    // can hold.
    return std::tolower(static_cast<unsigned char>(a[0])) == std::tolower(static_cast<unsigned char>(b[0]));
  }
  return a == b;
}

// Compares whole components, so "/home/u/Dropbox2" does not lie under "/home/u/Dropbox", while the
// folder itself does. The test is textual: "..", "." and symbolic links are not resolved.
bool lies_under(std::string_view path, const std::string& folder) {
  const auto p = components(path);
  const auto f = components(folder);
  if (f.size() > p.size()) return false;
  // A rooted path only matches a rooted folder.
  const bool p_rooted = !path.empty() && (path[0] == '/' || path[0] == '\\');
  const bool f_rooted = !folder.empty() && (folder[0] == '/' || folder[0] == '\\');
  // The component lists have lost their leading separator, so without this "home/u/Dropbox" would
  // match "/home/u/Dropbox".
  if (p_rooted != f_rooted) return false;
  for (size_t i = 0; i < f.size(); ++i) {
    if (!same_component(p[i], f[i], i == 0)) return false;
  }
  return true;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// statfs magic numbers of network file systems.
bool is_network_fs(long type) {
  // Where long has 32 bits, a type such as 0xFF534D42 arrives as a negative number; the cast lets
  // it match its case label.
  switch (static_cast<unsigned long>(type)) {
    case 0x6969:      // NFS
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x517B:      // SMB
    case 0x564C:      // NCP
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x73757245:  // Coda
    case 0x00C36400:  // Ceph
    case 0x19830326:  // FhGFS / BeeGFS
    case 0x47504653:  // GPFS
    case 0x0BD00BD0:  // Lustre
    case 0x013111A8:  // IBRIX
      return true;
    default: return false;
  }
}

// FUSE file systems are network ones only for the network clients.
bool fuse_is_network(const std::string& path) {
  std::error_code ec;
  // The mount table lists real locations, so symbolic links are resolved first; the weak form also
  // accepts a path whose last parts do not exist.
  const fs::path canonical = fs::weakly_canonical(path, ec);
  std::FILE* mounts = std::fopen("/proc/self/mounts", "r");
  if (!mounts) return false;
  char line[4096];
  std::string best_point, best_type;
  while (std::fgets(line, sizeof line, mounts)) {
    char dev[1024], point[2048], type[256];
    if (std::sscanf(line, "%1023s %2047s %255s", dev, point, type) != 3) continue;
    const std::string mp = point;
    const std::string c = canonical.string();
    // The longest mount point containing the path wins: for "/home/u/remote/x", "/home/u/remote"
    // beats "/". The added slash keeps "/mnt/a" from claiming "/mnt/ab", and on equal length the
    // later line wins, as a later mount covers an earlier one.
    if ((c == mp || c.rfind(mp == "/" ? mp : mp + "/", 0) == 0) && mp.size() >= best_point.size()) {
      best_point = mp;
      best_type = type;
    }
  }
  std::fclose(mounts);
  for (const char* net : {"fuse.sshfs", "fuse.rclone", "fuse.s3fs", "fuse.gcsfuse", "fuse.davfs", "fuse.glusterfs",
                          "fuse.ceph", "fuse.smbnetfs", "fuse.curlftpfs", "fuse.gvfsd-fuse"}) {
    if (best_type == net) return true;
  }
  return false;
}

}  // namespace

CloudProvider cloud_provider_for_path(const std::string& path, const std::optional<fs::path>& home) {
  if (contains(path, "Library/Mobile Documents/com~apple~CloudDocs")) return CloudProvider::ICloud;
  // A path in this folder that names none of the three providers falls through to the home folder
  // tests.
  if (contains(path, "Library/CloudStorage")) {
    if (contains(path, "Dropbox")) return CloudProvider::Dropbox;
    if (contains(path, "GoogleDrive") || contains(path, "Google Drive")) return CloudProvider::GoogleDrive;
    if (contains(path, "OneDrive")) return CloudProvider::OneDrive;
  }
  if (!home) return CloudProvider::None;
  const std::string h = home->string();
  if (lies_under(path, h + "/Dropbox")) return CloudProvider::Dropbox;
  if (lies_under(path, h + "/OneDrive")) return CloudProvider::OneDrive;
  if (lies_under(path, h + "/Google Drive")) return CloudProvider::GoogleDrive;
  return CloudProvider::None;
}

bool is_network_drive(const std::string& path) {
  // A path beginning with two backslashes is a Windows network share by its form, so the file
  // system is not asked.
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return true;
  if (path.size() < 2) return false;
  struct statfs st {};
  if (statfs(path.c_str(), &st) != 0) return false;
  // FUSE reports this one type for local and remote file systems alike, so the mount table has to
  // tell them apart.
  if (static_cast<unsigned long>(st.f_type) == 0x65735546UL) return fuse_is_network(path);
  return is_network_fs(st.f_type);
}

StorageInfo check_project_storage(const std::string& path) {
  return StorageInfo{cloud_provider_for_path(path, home_dir()), is_network_drive(path)};
}

std::vector<std::string> list_icloud_placeholders(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  static constexpr std::string_view kSuffix = ".icloud";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Nine is the shortest placeholder: the leading dot, one character of name and the seven of
    // ".icloud". It also keeps the subtraction from going below zero.
    if (name.size() >= 9 && name[0] == '.' && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
      // ".notes.md.icloud" has 16 characters, so 8 are taken from position 1, giving "notes.md".
      names.push_back(name.substr(1, name.size() - 1 - kSuffix.size()));
    }
  }
  return names;
}

// True when an item whose name begins with ".velna" is itself a placeholder in the folder, or when
// the ".velna.nosync" folder is there but directly holds some placeholder. Deeper folders are not
// searched.
bool check_icloud_eviction(const std::string& path) {
  for (const auto& name : list_icloud_placeholders(path)) {
    if (name.rfind(".velna", 0) == 0) return true;
  }
  std::error_code ec;
  const fs::path data = fs::path(path) / ".velna.nosync";
  return fs::is_directory(data, ec) && !list_icloud_placeholders(data).empty();
}

}  // namespace velna
