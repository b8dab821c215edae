// Reading the shipped legal and what's-new documents.
#include "assistant/legal_texts.hpp"

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "platform/resources.hpp"

namespace velna {
namespace {

// Both error texts are format strings with exactly one placeholder: the first takes the
// unknown-folder text, the second the error of the read.
struct LegalDocument {
  const char* relative_path;
  const char* resolve_error;
  const char* read_error;
};

// Indexed by the value of LegalText, so the rows must keep the order of its enumerators:
// PrivacyPolicy is 2 and picks the third row. A new enumerator needs its row at the same position.
constexpr LegalDocument kDocuments[] = {
    {"legal/EULA.md", "Failed to resolve EULA path: {}", "Failed to read EULA file: {}"},
    {"LICENSE.md", "Failed to resolve license path: {}", "Failed to read license file: {}"},
    {"legal/Privacy_Policy.md", "Failed to resolve Privacy Policy path: {}", "Failed to read Privacy Policy file: {}"},
    {"WHATSNEW.md", "Failed to get resource dir: {}", "Failed to read WHATSNEW.md: {}"},
};

}  // namespace

Result<std::string> read_legal_text(const std::filesystem::path& resource_dir, LegalText which) {
  const LegalDocument& doc = kDocuments[static_cast<int>(which)];
  if (resource_dir.empty()) return fail(fmt::format(fmt::runtime(doc.resolve_error), kUnknownResourceDirText));
  auto text = read_utf8_file(resource_dir / doc.relative_path);
  if (!text) return fail(fmt::format(fmt::runtime(doc.read_error), text.error()));
  // The bytes are a member of the result, which a plain return would copy; the move hands the
  // whole document over without that.
  return std::move(text->bytes);
}

}  // namespace velna
