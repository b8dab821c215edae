#include "graph/key_change_reach.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "graph/link_resolution.hpp"

namespace velna {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A link target's last "/"-part, when normalizing the path keeps it last
// (none for a target ending in "/", "." or "..": it may name anything).
std::optional<std::string_view> last_part(std::string_view target) {
  const size_t slash = target.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? target : target.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

// The names a key is found by (its file name and stem, in name_form), and
// whether a link's last part is one of them, letter case ignored.
struct KeyNames {
  std::string name, stem;
  bool ascii = false, only_ending = false;

  explicit KeyNames(std::string_view key)
      : name(name_form(key_file_name(key))), stem(name_form(key_file_stem(key))), ascii(is_ascii(name)),
        only_ending(key == ".md" || key == ".txt") {}

  bool named_by(std::string_view part) const {
    if (ascii && is_ascii(part)) {
      if (part.size() != name.size() && part.size() != stem.size()) return false;
      const auto same = [&](const std::string& n) {
        return n.size() == part.size() &&
               std::equal(part.begin(), part.end(), n.begin(), [](char a, char b) { return ascii_lower(a) == b; });
      };
      return same(name) || same(stem);
    }
    const std::string lower = name_form(part);
    return lower == name || lower == stem;
  }
};

}  // namespace

std::vector<SharedText> files_reaching_added_key(const GraphFilesMap& files, std::string_view key) {
  const KeyNames names(key);
  std::vector<SharedText> out;
  for (const auto& [source, entry] : files) {
    if (source == key) continue;
    const bool reaches = std::any_of(entry.outgoing_links.begin(), entry.outgoing_links.end(), [&](const OutgoingLink& link) {
      // A link to a heading of its own note: a wiki link finds a key named
      // as the endings alone; a path leads to its own folder, never a file.
      if (link.target.empty()) return link.link_type == LinkType::WikiLink && names.only_ending;
      const auto part = last_part(link.target);
      return !part || names.named_by(*part);
    });
    if (reaches) out.push_back(source);
  }
  return out;
}

std::vector<SharedText> files_reaching_removed_key(const GraphIndex& index, std::string_view key) {
  std::vector<SharedText> out;
  const auto it = index.backlinks.find(key);
  if (it == index.backlinks.end()) return out;
  for (const BacklinkEntry& e : it->second) {
    if (e.source != key && (out.empty() || !(out.back() == e.source))) out.push_back(e.source);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace velna
