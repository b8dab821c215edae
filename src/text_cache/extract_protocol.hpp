#pragma once
// What the document text helper (velna-extract) and the application say to
// each other. The application starts the helper without a shell as
//   velna-extract MODE --memory-mb N --cpu-seconds N --max-xml-bytes N
// with the document open on standard input, and reads one reply from standard
// output: a header line, then the payload bytes up to the end of the stream.
//   "text PAGES\n" TEXT       the document's text (PAGES is 0 for a DOCX)
//   "no-text PAGES\n" REASON  the PDF reader refused the document; PAGES is
//                             the page count of a separate parse (0: none)
//   "panicked PAGES\n" REASON the PDF reader threw; PAGES as for no-text
//   "error\n" MESSAGE         a DOCX failure, the whole message
//   "pages PAGES\n"           the reply of the page-count mode
// An exit status of kExtractExitOutOfMemory means the memory limit was hit.
#include <string_view>

namespace velna {

inline constexpr std::string_view kExtractModePdf = "pdf";
inline constexpr std::string_view kExtractModePdfPages = "pdf-pages";
inline constexpr std::string_view kExtractModeDocx = "docx";

inline constexpr std::string_view kExtractReplyText = "text";
inline constexpr std::string_view kExtractReplyNoText = "no-text";
inline constexpr std::string_view kExtractReplyPanicked = "panicked";
inline constexpr std::string_view kExtractReplyError = "error";
inline constexpr std::string_view kExtractReplyPages = "pages";

inline constexpr int kExtractExitOutOfMemory = 3;
inline constexpr int kExtractExitUsage = 2;

}  // namespace velna
