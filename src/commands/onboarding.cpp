// The starter project folder for a user without a project, and the
// onboarding documents of a project opened for the first time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "commands/onboarding_texts.hpp"
#include "commands/project_file_bodies.hpp"
#include "encoding/utf8.hpp"
#include "graph/graph_open.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "platform/flush_group.hpp"
#include "platform/home.hpp"
#include "platform/project_dir.hpp"
#include "platform/unique_fd.hpp"
#include "proposals/checkpoint_store.hpp"
#include "proposals/checkpoint_take.hpp"
#include "state/config.hpp"
#include "support/log.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

struct OnboardingDocument {
  std::string_view file_name;
  const std::string_view* text;
  std::string_view failure;  // the standard-error line when it cannot be written
};

const std::array<OnboardingDocument, 3> kDocuments = {{
    {"Starter_Document.md", &kStarterDocumentText, "Failed to write starter document: {}"},
    {"Welcome.md", &kWelcomeText, "Failed to write welcome file: {}"},
    {"Markdown_Formatting_Basics.md", &kMarkdownBasicsText, "Failed to write markdown basics file: {}"},
}};


// Writes a new file through a temp file beside it, flushed before it takes
// the name, so a power cut never leaves an empty document; never replaces
// one and never writes through a link. The folder goes into `placed`.
Status write_new_file(const fs::path& path, std::string_view text, FlushGroup& placed) {
  const fs::path folder_path = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  UniqueFd folder(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return fail(os_error_text(errno));
  auto temp = create_temp_beside(folder.fd, path.filename().native(), std::nullopt, TempStyle::Document);
  if (!temp) return temp.failure();
  return place_new_with(*temp, text, &placed);
}

bool write_document(const fs::path& path, const OnboardingDocument& doc, FlushGroup& placed) {
  if (auto st = write_new_file(path, *doc.text, placed); !st) {
    print_line(fmt::vformat(doc.failure, fmt::make_format_args(st.error())));
    return false;
  }
  return true;
}

// A set written by an earlier call whose first checkpoint then failed is not
// written a second time.
bool onboarding_set_present(const fs::path& root) {
  for (const auto& doc : kDocuments) {
    auto text = read_whole_file(root / doc.file_name);
    if (text && text->bytes == *doc.text) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> unique_onboarding_file_name(const fs::path& root, std::string_view name) {
  if (!exists_no_follow(root / name)) return std::string(name);
  const std::string_view stem = name.ends_with(".md") ? name.substr(0, name.size() - 3) : name;
  // Bounded: a root where every name seems taken (one the system cannot
  // read, or whose path is cut short) gets no document rather than a
  // search without end.
  for (unsigned n = 1; n <= kOnboardingNameTries; ++n) {
    std::string candidate = fmt::format("{}_{}.md", stem, n);
    if (!exists_no_follow(root / candidate)) return candidate;
  }
  return std::nullopt;
}

Result<std::string> create_starter_project() {
  const auto home = home_dir();
  if (!home) return fail("Could not determine home directory");
  const fs::path folder = *home / "Velna Starter Project";
  if (!exists_no_follow(folder)) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("Failed to create starter project directory: {}", os_error_text(ec)));
    // Its name is durable before anything is written into it.
    UniqueFd home_folder(::open(home->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!home_folder.valid()) {
      return fail(fmt::format("Failed to create starter project directory: {}", os_error_text(errno)));
    }
    if (auto flushed = flush_folder(home_folder.fd); !flushed) {
      return fail(fmt::format("Failed to create starter project directory: {}", flushed.error()));
    }
  }
  if (!is_valid_utf8(folder.native())) return fail("Path contains invalid UTF-8");
  return folder.native();
}

Result<InitResult> initialize_project_if_needed(AppState& state) {
  const auto root = root_path_copy(state);
  if (!root) return InitResult{};
  // A root stored before it was refused on opening.
  if (is_file_system_root(*root)) return fail(std::string(kFileSystemRootRefused));
  auto baseline = get_baseline_checkpoint_id(state);
  if (!baseline) return baseline.failure();
  if (*baseline) return InitResult{};

  const auto tour = with_lock(state.preferences, [](const Preferences& p) { return p.onboarding_tour_version; });
  InitResult result;
  if (!tour && !onboarding_set_present(*root)) {
    std::vector<std::string> written_names;
    FlushGroup placed;
    for (const auto& doc : kDocuments) {
      const auto free_name = unique_onboarding_file_name(*root, doc.file_name);
      if (!free_name) continue;
      const std::string& name = *free_name;
      const bool written = write_document(fs::path(*root) / name, doc, placed);
      if (&doc == &kDocuments[0] && written) result.welcome_file_path = name;
      if (written) written_names.push_back(name);
    }
    // Their names are durable before the checkpoint that holds them.
    if (auto flushed = flush_all(placed); !flushed) return fail(flushed.error());
    refresh_graph_after_changes(state, *root, std::move(written_names));
  }
  auto checkpoint = take_checkpoint(state, CheckpointTrigger::Manual, std::string("Initial project checkpoint"));
  if (!checkpoint) return checkpoint.failure();
  result.checkpoint = std::move(*checkpoint);
  return result;
}

std::optional<std::string> restore_onboarding_files(AppState& state) {
  const auto root = root_path_copy(state);
  if (!root || is_file_system_root(*root)) return std::nullopt;
  std::vector<std::string> written;
  FlushGroup placed;
  for (const auto& doc : kDocuments) {
    const fs::path path = fs::path(*root) / doc.file_name;
    if (!exists_no_follow(path) && write_document(path, doc, placed)) written.emplace_back(doc.file_name);
  }
  if (auto flushed = flush_all(placed); !flushed) print_line(flushed.error());
  refresh_graph_after_changes(state, *root, std::move(written));
  return std::string(kDocuments[0].file_name);
}

}  // namespace velna
