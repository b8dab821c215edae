// velna-extract: reads one PDF or DOCX document from standard input and writes
// its text to standard output (see text_cache/extract_protocol.hpp). It runs
// as a child of the application under limits it sets on itself first, so a
// document that crashes, loops or bloats the reader ends only this process.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <libxml/parser.h>
#include <poppler/cpp/poppler-global.h>

#include "extract/docx_text.hpp"
#include "extract/pdf_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "text_cache/extract_protocol.hpp"

namespace {

using namespace velna;

struct Options {
  std::string_view mode;
  std::uint64_t memory_mb = 0;
  std::uint64_t cpu_seconds = 0;
  std::uint64_t max_xml_bytes = 256ull * 1024 * 1024;
};

bool parse_number(const char* text, std::uint64_t& out) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (!text[0] || *end) return false;
  out = v;
  return true;
}

bool parse_options(int argc, char** argv, Options& o) {
  if (argc < 2) return false;
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    std::uint64_t* target = key == "--memory-mb"       ? &o.memory_mb
                            : key == "--cpu-seconds"   ? &o.cpu_seconds
                            : key == "--max-xml-bytes" ? &o.max_xml_bytes
                                                       : nullptr;
    if (!target || !parse_number(argv[i + 1], *target)) return false;
  }
  return o.mode == kExtractModePdf || o.mode == kExtractModePdfPages || o.mode == kExtractModeDocx;
}

void set_limit(int resource, rlim_t value) {
  const rlimit limit{value, value};
  (void)::setrlimit(resource, &limit);
}

[[noreturn]] void out_of_memory() { ::_exit(kExtractExitOutOfMemory); }

void ignore_poppler_message(const std::string&, void*) {}

int reply(std::string_view header, std::string_view payload) {
  std::string out(header);
  out += '\n';
  out += payload;
  return write_all(STDOUT_FILENO, out) == 0 ? 0 : 1;
}

int run(const Options& o) {
  if (o.mode == kExtractModeDocx) {
    auto text = docx_text_from_fd(::dup(STDIN_FILENO), o.max_xml_bytes);
    if (!text) return reply(kExtractReplyError, text.error());
    return reply(std::string(kExtractReplyText) + " 0", *text);
  }
  auto bytes = read_all_from(STDIN_FILENO);
  if (!bytes) return reply(kExtractReplyError, "Failed to read PDF: " + bytes.error());
  if (o.mode == kExtractModePdfPages) {
    return reply(std::string(kExtractReplyPages) + " " + std::to_string(pdf_page_count(*bytes)), "");
  }
  const PdfText pdf = pdf_text_from_bytes(*bytes);
  switch (pdf.outcome) {
    case PdfTextOutcome::Text:
      return reply(std::string(kExtractReplyText) + " " + std::to_string(pdf.pages), pdf.text);
    case PdfTextOutcome::NoText:
      return reply(std::string(kExtractReplyNoText) + " " + std::to_string(pdf.pages), pdf.reason);
    case PdfTextOutcome::Panicked:
      break;
  }
  // A thrown failure is the reader breaking down, as a crash would be.
  return reply(std::string(kExtractReplyPanicked) + " " + std::to_string(pdf.pages), pdf.reason);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) return kExtractExitUsage;
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's shadow memory needs the whole address space
  if (options.memory_mb > 0) set_limit(RLIMIT_AS, options.memory_mb * 1024 * 1024);
#endif
  if (options.cpu_seconds > 0) set_limit(RLIMIT_CPU, options.cpu_seconds);
  set_limit(RLIMIT_CORE, 0);
  std::set_new_handler(&out_of_memory);
  poppler::set_debug_error_function(&ignore_poppler_message, nullptr);
  xmlInitParser();
  try {
    return run(options);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}
