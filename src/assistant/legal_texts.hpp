#pragma once
// The Markdown documents that ship in the resource folder for the interface
// to show: the licence agreement, the licence, the privacy policy and the
// notes on what is new. Each is answered whole and unchanged (line ends and a
// byte-order mark included); nothing is cached.
#include <filesystem>
#include <string>

#include "support/result.hpp"

namespace velna {

enum class LegalText { Eula, License, PrivacyPolicy, WhatsNew };

// The document's text, read anew from `resource_dir`. Errors:
//   Eula           "Failed to resolve EULA path: {}" / "Failed to read EULA file: {}"
//   License        "Failed to resolve license path: {}" / "Failed to read license file: {}"
//   PrivacyPolicy  "Failed to resolve Privacy Policy path: {}" / "Failed to read Privacy Policy file: {}"
//   WhatsNew       "Failed to get resource dir: {}" / "Failed to read WHATSNEW.md: {}"
// The resolve error comes only when the resource folder is unknown (empty);
// the read error carries the operating system's text, or "stream did not
// contain valid UTF-8".
Result<std::string> read_legal_text(const std::filesystem::path& resource_dir, LegalText which);

}  // namespace velna
