#pragma once
// What the tests of the proposals file's claims share: proposals written as
// the connector writes them, and a project whose user files and Trash they
// check byte for byte.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"

namespace velna::decision_tests {

inline nlohmann::json change(const std::string& op, const std::string& path,
                             const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json c{{"file_path", path}, {"operation", op}, {"description", op}};
  c.update(extra);
  return c;
}

inline nlohmann::json proposal(const std::string& id, const std::string& status, nlohmann::json changes,
                               const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json p{{"id", id},         {"description", "d " + id}, {"timestamp", "2026-01-02T03:04:05Z"},
                   {"status", status}, {"changes", std::move(changes)}};
  p.update(extra);
  return p;
}

// A home with its own Trash and a project folder; each test writes its files.
struct ClaimsProject {
  testing::TempDir home, dir;
  ClaimsProject() { ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1); }
  std::string root_arg() const { return "{\"path\":" + testing::json_string(dir.str()) + "}"; }
  nlohmann::json stored() const { return nlohmann::json::parse(testing::read_file(dir / ".velna_proposals.json")); }
  void store(const nlohmann::json& proposals) const {
    dir.write(".velna_proposals.json", nlohmann::json{{"proposals", proposals}}.dump());
  }
  // Every user file with its bytes; Velna's own files left out.
  std::map<std::string, std::string> user_files() const {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), dir.path()).string();
      if (rel.rfind(".velna", 0) == 0) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      out[rel] = it->is_regular_file() ? testing::read_file(it->path()) : std::string("<folder>");
    }
    return out;
  }
  bool trash_empty() const {
    const std::filesystem::path files = home / ".local/share/Trash/files";
    return !std::filesystem::exists(files) || std::filesystem::is_empty(files);
  }
};

}  // namespace velna::decision_tests
