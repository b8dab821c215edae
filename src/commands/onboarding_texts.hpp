#pragma once
// The texts of the three onboarding documents.
#include <string_view>

namespace velna {

extern const std::string_view kStarterDocumentText;   // Starter_Document.md
extern const std::string_view kWelcomeText;           // Welcome.md
extern const std::string_view kMarkdownBasicsText;    // Markdown_Formatting_Basics.md

}  // namespace velna
