// Runs velna-extract on one document and reads its reply.
#include "text_cache/document_extractor.hpp"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <charconv>

#include <fmt/format.h>

#include "platform/child_process.hpp"
#include "platform/resources.hpp"
#include "support/log.hpp"
#include "text_cache/extract_protocol.hpp"

namespace velna {
namespace {

// kind and payload are views into the helper's output, so a reply must not outlive the ChildRun it
// was parsed from. pages stays 0 when the header gives no number.
struct HelperReply {
  std::string_view kind;  // the header's first word
  std::uint32_t pages = 0;
  std::string_view payload;
};

// "KIND[ PAGES]\n" then the payload; none when the reply is not of that form.
std::optional<HelperReply> parse_reply(std::string_view out) {
  const size_t eol = out.find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  const std::string_view header = out.substr(0, eol);
  HelperReply r;
  r.payload = out.substr(eol + 1);
  const size_t space = header.find(' ');
  // With no space in the header, space is npos and substr takes the whole of it. Only the first
  // newline splits the reply, so the payload may hold more of them.
  r.kind = header.substr(0, space);
  if (space != std::string_view::npos) {
    const std::string_view digits = header.substr(space + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), r.pages);
    // The number must fill the rest of the header: "KIND 12" gives 12, while "KIND ", "KIND 12x"
    // and a value too large for 32 bits make the whole reply unusable.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  }
  return r;
}

std::string signal_text(int sig) {
  // Answers null for a number it has no description for, hence the fallback in the next line.
  const char* name = ::sigdescr_np(sig);
  return fmt::format("the extractor ended with signal {} ({})", sig, name ? name : "unknown");
}

// Runs the helper in one mode: its run (a crash included), or the error that
// ends the extraction (time, memory, start-up).
Result<ChildRun> run_helper(int fd, std::string_view mode, const ExtractLimits& limits) {
  // A helper that was not found is kept as an error inside the limits and comes to light here, at
  // the first extraction.
  if (!limits.helper) return fail(fmt::format("Text extraction failed: {}", limits.helper.error()));
  // A PDF can go through two runs on one descriptor, and the second must not start where the first
  // stopped reading. The document therefore has to be seekable; a pipe fails here.
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(fmt::format("Failed to read document: {}", strerror(errno)));
  // Whole seconds, cut down and then raised by one, so the processor limit is never 0 and lies
  // above the time limit: 2500 ms gives 3, 30 s gives 31.
  const auto cpu_seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.time_limit).count() + 1;
  const std::vector<std::string> args{std::string(mode),
                                      "--memory-mb",
                                      std::to_string(limits.memory_mb),
                                      "--cpu-seconds",
                                      std::to_string(cpu_seconds),
                                      "--max-xml-bytes",
                                      std::to_string(limits.max_xml_bytes)};
  // The output carries the header line as well as the text, so 64 bytes on top keep a text of
  // exactly the permitted size from being refused.
  auto run = run_child_process(*limits.helper, args, fd, ChildRunLimits{limits.time_limit, limits.max_text_bytes + 64});
  if (!run) return fail(fmt::format("Text extraction failed: {}", run.error()));
  switch (run->end) {
    case ChildRun::End::TimedOut:
      return fail(fmt::format("Text extraction timed out after {} s",
                              std::chrono::duration_cast<std::chrono::duration<double>>(limits.time_limit).count()));
    case ChildRun::End::TooMuchOutput:
      return fail(fmt::format("Text extraction failed: the text is larger than {} MB",
                              limits.max_text_bytes / (1024 * 1024)));
    case ChildRun::End::Signaled:
      // The processor-time limit ends the helper with SIGXCPU or SIGKILL.
      if (run->code == SIGXCPU) {
        return fail(fmt::format("Text extraction timed out after {} s",
                                std::chrono::duration_cast<std::chrono::duration<double>>(limits.time_limit).count()));
      }
      // Other signals, SIGKILL included, go back as a finished run, because the callers differ:
      // extract_pdf turns a crash into an empty text, extract_docx into an error.
      return run;
    case ChildRun::End::Exited:
      if (run->code == kExtractExitOutOfMemory) {
        return fail(fmt::format("Text extraction ran out of memory (limit {} MB)", limits.memory_mb));
      }
      return run;
  }
  return run;
}

// Asks for the page count alone, in a fresh helper, after the text run has crashed. It is an extra
// that must not fail the extraction, so each failure gives 0. The run has the full time limit
// again, so a crashing PDF can take up to about twice as long.
std::uint32_t separate_page_count(int fd, const ExtractLimits& limits) {
  auto run = run_helper(fd, kExtractModePdfPages, limits);
  if (!run || run->end != ChildRun::End::Exited || run->code != 0) return 0;
  const auto reply = parse_reply(run->output);
  return reply && reply->kind == kExtractReplyPages ? reply->pages : 0;
}

Result<ExtractedText> extract_pdf(int fd, std::string_view file_name, const ExtractLimits& limits) {
  auto run = run_helper(fd, kExtractModePdf, limits);
  if (!run) return run.failure();
  if (run->end == ChildRun::End::Signaled) {
    log_warn(kTextCacheLogTarget,
             fmt::format("PDF {}: text extraction panicked: {}", file_name, signal_text(run->code)));
    // A crash counts as a PDF without text, not as an error: the caller gets a success with an
    // empty text and whatever page count can still be had. Timeouts and lack of memory have
    // already returned as errors above.
    return ExtractedText{{}, separate_page_count(fd, limits)};
  }
  const auto reply = run->code == 0 ? parse_reply(run->output) : std::nullopt;
  if (!reply) return fail(fmt::format("Text extraction failed: the extractor gave no usable reply (status {})", run->code));
  // The payload is copied out because the reply only points into run, which ends with this
  // function.
  if (reply->kind == kExtractReplyText) return ExtractedText{std::string(reply->payload), reply->pages};
  if (reply->kind == kExtractReplyNoText) {
    log_info(kTextCacheLogTarget,
             fmt::format("PDF {}: no extractable text (image-based?): {}", file_name, reply->payload));
    return ExtractedText{{}, reply->pages};
  }
  if (reply->kind == kExtractReplyPanicked) {
    log_warn(kTextCacheLogTarget, fmt::format("PDF {}: text extraction panicked: {}", file_name,
                                              reply->payload.empty() ? "unknown panic" : reply->payload));
    return ExtractedText{{}, reply->pages};
  }
  return fail(std::string(reply->payload));  // "Failed to read PDF: {}"
}

// Stricter than the PDF path: a crash is an error, and so is each reply kind other than text, with
// the payload as its message. pages is always 0 here.
Result<ExtractedText> extract_docx(int fd, const ExtractLimits& limits) {
  auto run = run_helper(fd, kExtractModeDocx, limits);
  if (!run) return run.failure();
  if (run->end == ChildRun::End::Signaled) return fail(fmt::format("Text extraction failed: {}", signal_text(run->code)));
  const auto reply = run->code == 0 ? parse_reply(run->output) : std::nullopt;
  if (!reply) return fail(fmt::format("Text extraction failed: the extractor gave no usable reply (status {})", run->code));
  if (reply->kind == kExtractReplyText) return ExtractedText{std::string(reply->payload), 0};
  return fail(std::string(reply->payload));
}

}  // namespace

ExtractLimits default_extract_limits() {
  ExtractLimits limits;
  // A failed search is stored rather than reported, so building the limits always succeeds and
  // run_helper gives the error.
  limits.helper = find_helper_program("velna-extract");
  return limits;
}

// Whatever is not Pdf is read as DOCX, so callers must sort out other kinds first. The
// descriptor's position is moved to the start whatever it was before, and file_name serves only
// the PDF log lines.
Result<ExtractedText> extract_document_text(int fd, FileKind kind, std::string_view file_name,
                                            const ExtractLimits& limits) {
  return kind == FileKind::Pdf ? extract_pdf(fd, file_name, limits) : extract_docx(fd, limits);
}

}  // namespace velna
