// The status scan of the document text cache over a generated project of 200
// PDFs (10 pages each) and 200 DOCX files: a first run that extracts every
// document (each in its own helper process) and a second run served from the
// cache; next to pdftotext run on each PDF in turn in the same run, its
// process start included. Wall-clock times.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/unique_fd.hpp"
#include "support/documents.hpp"
#include "text_cache/text_cache_scans.hpp"
#include "text_cache/text_cache_store.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

// Together these give 200 × 10 × 40 = 80,000 lines of PDF text; the DOCX files have a fixed length
// of their own, set in the constructor.
constexpr int kPdfs = 200;
constexpr int kDocx = 200;
constexpr int kPagesPerPdf = 10;
constexpr int kLinesPerPage = 40;

std::string line_text(int doc, int page, int line) {
  return "Document " + std::to_string(doc) + " page " + std::to_string(page) + " line " + std::to_string(line) +
         ": the quiet river carries paper lanterns past the copper meadow";
}

// The generated projects, made once and removed at exit: all documents, and
// the PDFs alone (the same work as the pdftotext runs).
struct Corpus {
  // The process id keeps two runs at the same time out of each other's folders.
  fs::path root = fs::temp_directory_path() / ("velna-text-cache-bench-" + std::to_string(::getpid()));
  // Built from root, so it must stay declared after it. The suffix makes it a sibling of root, not
  // a subfolder, so a scan of root does not meet these PDFs a second time.
  fs::path pdf_root = root.string() + "-pdf";
  std::vector<fs::path> pdfs;

  Corpus() {
    for (int d = 0; d < kPdfs; ++d) {
      std::vector<std::vector<std::string>> pages(kPagesPerPdf);
      for (int p = 0; p < kPagesPerPdf; ++p) {
        for (int l = 0; l < kLinesPerPage; ++l) pages[p].push_back(line_text(d, p, l));
      }
      const std::string pdf = testing::make_pdf(pages);
      // Fifty documents to a folder: document 120 becomes pdf2/doc120.pdf.
      const std::string name = "pdf" + std::to_string(d / 50) + "/doc" + std::to_string(d) + ".pdf";
      for (const fs::path& r : {root, pdf_root}) {
        fs::create_directories((r / name).parent_path());
        std::FILE* f = std::fopen((r / name).c_str(), "wb");
        std::fwrite(pdf.data(), 1, pdf.size(), f);
        std::fclose(f);
      }
      // Only the copies under pdf_root are listed, so pdftotext reads the very files that the
      // PDFs-only scan covers.
      pdfs.push_back(pdf_root / name);
    }
    // Written under root alone: 60 paragraphs, then a table of one row and two cells.
    for (int d = 0; d < kDocx; ++d) {
      std::string body;
      for (int l = 0; l < 60; ++l) body += testing::docx_paragraph({line_text(d, 0, l)});
      body += "<w:tbl><w:tr><w:tc>" + testing::docx_paragraph({"cell"}) + "</w:tc><w:tc>" +
              testing::docx_paragraph({"value"}) + "</w:tc></w:tr></w:tbl>";
      testing::write_docx(root / ("docx" + std::to_string(d / 50)) / ("doc" + std::to_string(d) + ".docx"), body);
    }
  }
  // The error_code overloads keep a failed removal from throwing out of the destructor.
  ~Corpus() {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(pdf_root, ec);
  }
};

// Built on the first call, which each benchmark makes before its timed loop, so generating the
// files is not measured.
Corpus& corpus() {
  static Corpus c;
  return c;
}

ExtractLimits limits() {
  ExtractLimits l;
  l.helper = VELNA_EXTRACT_HELPER;
  return l;
}

// A cache folder that does not exist yet is not an error here.
void drop_cache(const fs::path& root) {
  std::error_code ec;
  fs::remove_all(root / ".velna.nosync", ec);
}

// Every iteration starts without a cache, and the removal is kept off the clock. Only the first
// record is checked for a fresh extraction.
void scan_first_run(benchmark::State& state, const fs::path& root) {
  for (auto _ : state) {
    state.PauseTiming();
    drop_cache(root);
    state.ResumeTiming();
    const auto records = cache_documents_with_status(root, nullptr, limits());
    if (records.empty() || records.front().status != "extracted") state.SkipWithError("nothing was extracted");
  }
}

void BM_StatusScanFirstRun(benchmark::State& state) { scan_first_run(state, corpus().root); }
void BM_StatusScanFirstRunPdfsOnly(benchmark::State& state) { scan_first_run(state, corpus().pdf_root); }

void BM_StatusScanCachedRun(benchmark::State& state) {
  const fs::path root = corpus().root;
  // Emptying and refilling the cache before the loop makes the result independent of which
  // benchmarks ran earlier.
  drop_cache(root);
  (void)cache_documents_with_status(root, nullptr, limits());
  for (auto _ : state) {
    const auto records = cache_documents_with_status(root, nullptr, limits());
    for (const auto& r : records) {
      if (r.status != "hit") state.SkipWithError("a document was not served from the cache");
    }
  }
}

void BM_PdftotextEachFile(benchmark::State& state) {
  const auto& pdfs = corpus().pdfs;
  for (auto _ : state) {
    for (const auto& pdf : pdfs) {
      UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      // The "-" sends the text to standard output, where it is collected as the run's output; an
      // empty one counts as a failure.
      auto run = run_child_process("/usr/bin/pdftotext", {pdf.native(), "-"}, null_in.fd, ChildRunLimits{});
      if (!run || run->output.empty()) state.SkipWithError("pdftotext failed");
    }
  }
}

// Real time is used because the work of child processes is missing from this process's own CPU
// time.
BENCHMARK(BM_StatusScanFirstRun)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_StatusScanFirstRunPdfsOnly)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PdftotextEachFile)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_StatusScanCachedRun)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace velna
