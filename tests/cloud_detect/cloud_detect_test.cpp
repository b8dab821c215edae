/*
 * Checks how a folder is recognised as cloud-synced or on a network drive, and how iCloud
 * placeholder files are read. Provider detection is given a path text and an optional home folder,
 * while the placeholder checks look at real files in temporary folders. A placeholder is named
 * with a leading dot and a trailing .icloud around the real name, and eviction is reported just
 * when certain files of the application's own are in that state.
 */
#include <gtest/gtest.h>

#include "cloud_detect/cloud_detect.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

using velna::testing::TempDir;

TEST(CloudProvider, FromThePathText) {
  // The macOS locations match although they lie outside this home. Plain folder names count
  // directly under home, as whole, case-sensitive components: Dropboxes and dropbox give None.
  // Where an iCloud path sits inside Dropbox, iCloud wins.
  const std::optional<std::filesystem::path> home = std::filesystem::path("/home/ann");
  const std::pair<const char*, CloudProvider> cases[] = {
      {"/Users/ann/Library/Mobile Documents/com~apple~CloudDocs/Notes", CloudProvider::ICloud},
      {"/Users/ann/Library/CloudStorage/Dropbox/Notes", CloudProvider::Dropbox},
      {"/Users/ann/Library/CloudStorage/GoogleDrive-Personal/My Drive", CloudProvider::GoogleDrive},
      {"/Users/ann/Library/CloudStorage/OneDrive-Personal/x", CloudProvider::OneDrive},
      {"/Users/ann/Library/CloudStorage/Box-Box/Notes", CloudProvider::None},
      {"/home/ann/Dropbox/Notes", CloudProvider::Dropbox},
      {"/home/ann//Dropbox/Notes/", CloudProvider::Dropbox},
      {"/home/ann/OneDrive/x", CloudProvider::OneDrive},
      {"/home/ann/Google Drive/x", CloudProvider::GoogleDrive},
      {"/home/ann/dropbox/Notes", CloudProvider::None},
      {"/home/ann/OneDrive - Work/Notes", CloudProvider::None},
      {"/home/ann/Dropboxes/Notes", CloudProvider::None},
      {"/home/ann/Dropbox/Library/Mobile Documents/com~apple~CloudDocs", CloudProvider::ICloud},
      {"/srv/notes", CloudProvider::None},
      {"", CloudProvider::None},
  };
  for (const auto& [path, provider] : cases) EXPECT_EQ(cloud_provider_for_path(path, home), provider) << path;
  // Without a home folder there is nothing to anchor the Dropbox name to, so the same kind of path
  // gives None.
  EXPECT_EQ(cloud_provider_for_path("/home/ann/Dropbox/x", std::nullopt), CloudProvider::None);
}

TEST(CloudProvider, NetworkDrive) {
  TempDir dir;
  // Unescaped, this is \\server\share\project, recognised by its form.
  EXPECT_TRUE(is_network_drive("\\\\server\\share\\project"));
  EXPECT_FALSE(is_network_drive(""));
  EXPECT_FALSE(is_network_drive("/"));  // one character
  EXPECT_FALSE(is_network_drive(dir.str()));
  EXPECT_FALSE(is_network_drive(dir.str() + "/missing"));
}

TEST(IcloudEviction, PlaceholdersOfTheSystemsOwnFiles) {
  TempDir root;
  EXPECT_FALSE(check_icloud_eviction(root.str()));
  root.write(".Notes.md.icloud", "");
  root.write(".icloud", "");
  root.write("..icloud", "");
  // A user's evicted note does not count as eviction here, though the listing below still reports
  // it. The other two names leave no file name between the dot and the suffix, so they are not
  // listed.
  EXPECT_FALSE(check_icloud_eviction(root.str()));
  EXPECT_EQ(list_icloud_placeholders(root.path()), std::vector<std::string>{"Notes.md"});
  // Stripping one dot and the suffix leaves .velna_proposals.json, whose own leading dot explains
  // the double one.
  root.write("..velna_proposals.json.icloud", "");
  EXPECT_TRUE(check_icloud_eviction(root.str()));

  TempDir other;
  // The placeholder stands for graph_index.json one folder down, so the check looks beyond the
  // root's own entries.
  other.write(".velna.nosync/.graph_index.json.icloud", "");
  EXPECT_TRUE(check_icloud_eviction(other.str()));
  TempDir x;
  x.write(".x.icloud", "");
  EXPECT_EQ(list_icloud_placeholders(x.path()), std::vector<std::string>{"x"});
  EXPECT_FALSE(check_icloud_eviction(x.str() + "/missing"));
}

}  // namespace
}  // namespace velna
