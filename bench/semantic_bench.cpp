// Semantic search figures, each beside the measure it is judged against:
//   - embed_texts on the real-size stand-in model against a bare loop of
//     ONNX Runtime session runs on the same token inputs, and against the
//     earlier form padded to 512 positions, same process, and from two and
//     four threads at once;
//   - chunks per second of a full rebuild of 300 Markdown files (real size),
//     against the padded form's texts per second above (what a rebuild
//     embedded per second before);
//   - a rebuild of 1,500 to 6,000 unchanged notes (every entry reused, so no
//     embedding: what is left is the run's own cost per file) against
//     reading and hashing the same notes;
//   - semantic_search over 15,000 chunks against the query's embedding plus
//     one contiguous scan of the vectors;
//   - semantic_search over 100,000 stored vectors of width 384 against one
//     read of those 150 MB from memory; and the fast load of that store
//     (both binary stores, then each on its own).
#include <benchmark/benchmark.h>

#include <onnxruntime_cxx_api.h>

#include <filesystem>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <unistd.h>

#include "semantic/binary_stores.hpp"
#include "semantic/embedder.hpp"
#include "semantic/full_rebuild.hpp"
#include "semantic/index_file.hpp"
#include "semantic/search.hpp"
#include "semantic/semantic_state.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

fs::path model_dir(const char* name) { return fs::path(VELNA_STAND_IN_MODELS) / name / "models" / "all-MiniLM-L6-v2"; }

const std::vector<std::string>& sample_texts() {
  static const std::vector<std::string> texts = [] {
    const std::vector<std::string> words = {"the", "cat", "rocket", "garden", "planet", "ocean", "music", "code",
                                            "bread", "notes", "and", "of"};
    std::mt19937 rng(7);
    std::vector<std::string> out;
    for (int t = 0; t < 16; ++t) {
      std::string s;
      for (int w = 0; w < 120; ++w) s += words[rng() % words.size()] + " ";
      out.push_back(s);
    }
    return out;
  }();
  return texts;
}

std::shared_ptr<const OnnxEmbedder> full_size() {
  static auto e = load_onnx_embedder(model_dir("full_size"));
  if (!e) throw std::runtime_error(e.error());
  return *e;
}

void BM_EmbedTexts_FullSize(benchmark::State& state) {
  const auto e = full_size();
  for (auto _ : state) {
    for (const auto& t : sample_texts()) benchmark::DoNotOptimize(embed_texts(*e, {t}));
  }
  state.counters["texts/s"] = benchmark::Counter(double(state.iterations() * sample_texts().size()),
                                                 benchmark::Counter::kIsRate);
}
// Also from two and four threads at once (the runtime's pool is shared):
// what a rebuild gains by embedding more than one file at a time.
BENCHMARK(BM_EmbedTexts_FullSize)->Threads(1)->Threads(2)->Threads(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);


// The same session and the same token inputs, run directly at the texts'
// own lengths (the shape embed_texts runs): the ceiling.
void BM_BareSessionRuns_FullSize(benchmark::State& state) {
  const auto e = full_size();
  std::vector<std::array<std::vector<std::int64_t>, 3>> inputs;
  for (const auto& t : sample_texts()) {
    const auto enc = encode_text(e->tokenizer, t).value();
    size_t length = enc.attention_mask.size();
    while (length > 1 && enc.attention_mask[length - 1] == 0) --length;
    std::array<std::vector<std::int64_t>, 3> in;
    const std::array<const std::vector<std::uint32_t>*, 3> lists = {&enc.ids, &enc.attention_mask, &enc.type_ids};
    for (size_t k = 0; k < 3; ++k) in[k].assign(lists[k]->begin(), lists[k]->begin() + std::ptrdiff_t(length));
    inputs.push_back(std::move(in));
  }
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const char* names[] = {e->input_names[0].c_str(), e->input_names[1].c_str(), e->input_names[2].c_str()};
  const char* out_name = e->output_name.c_str();
  for (auto _ : state) {
    for (auto& in : inputs) {
      const std::array<std::int64_t, 2> shape = {1, std::int64_t(in[0].size())};
      std::vector<Ort::Value> tensors;
      for (auto& v : in) tensors.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, v.data(), v.size(), shape.data(), 2));
      benchmark::DoNotOptimize(e->model->Run(Ort::RunOptions{nullptr}, names, tensors.data(), 3, &out_name, 1));
    }
  }
  state.counters["texts/s"] = benchmark::Counter(double(state.iterations() * inputs.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareSessionRuns_FullSize)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

// The earlier form, every text padded to 512 positions: what a rebuild and a
// query cost before, beside the figures above.
void BM_EmbedTextsPadded_FullSize(benchmark::State& state) {
  OnnxEmbedder padded = *full_size();
  padded.pad_to_seq_len = true;
  for (auto _ : state) {
    for (const auto& t : sample_texts()) benchmark::DoNotOptimize(embed_texts(padded, {t}));
  }
  state.counters["texts/s"] = benchmark::Counter(double(state.iterations() * sample_texts().size()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmbedTextsPadded_FullSize)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

// 300 Markdown files of two sections each. The process has one embedder,
// the first one loaded: the real-size model throughout this program.
void BM_FullRebuild_300Files(benchmark::State& state, const char* model) {
  const fs::path root = fs::temp_directory_path() / ("velna-rebuild-bench-" + std::to_string(::getpid()));
  std::mt19937 rng(3);
  const auto& texts = sample_texts();
  for (int i = 0; i < 300; ++i) {
    fs::create_directories(root / std::to_string(i % 20));
    std::ofstream(root / std::to_string(i % 20) / ("note" + std::to_string(i) + ".md"))
        << "# Part one\n" << texts[rng() % texts.size()] << "\n\n# Part two\n" << texts[rng() % texts.size()] << "\n";
  }
  // The model is loaded before the clock starts: the figure is the run's rate.
  if (auto e = shared_embedder(model_dir(model)); !e) state.SkipWithError(e.error().c_str());
  std::uint64_t chunks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root / ".velna.nosync");
    auto app = new_app_state();
    const auto generation = mark_semantic_job_start(*app, SemanticJobKind::FullRebuild);
    state.ResumeTiming();
    auto st = run_full_semantic_rebuild(*app, FullRebuildJob{root, model_dir(model), default_semantic_index(), generation, 0, {}, std::nullopt});
    if (!st) state.SkipWithError(st.error().c_str());
    chunks += copy_locked(*app->semantic_index)->total_chunks;
  }
  state.counters["chunks/s"] = benchmark::Counter(double(chunks), benchmark::Counter::kIsRate);
  fs::remove_all(root);
}
BENCHMARK_CAPTURE(BM_FullRebuild_300Files, full_size, "full_size")->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// A project of ordinary notes (two sections of 120 words) with a complete
// stored index of them: every entry's hash matches its file and every chunk
// has a vector and a text.
struct IndexedNotes {
  fs::path root;
  SemanticIndex index = default_semantic_index();
  EmbeddingMap vectors;
  ChunkTextMap texts;
  explicit IndexedNotes(int notes) : root(fs::temp_directory_path() / fmt_name(notes)) {
    std::mt19937 rng(5);
    const auto& samples = sample_texts();
    for (int i = 0; i < notes; ++i) {
      const std::string one = samples[rng() % samples.size()], two = samples[rng() % samples.size()];
      const std::string text = "# Part one\n" + one + "\n\n# Part two\n" + two + "\n";
      const std::string key = std::to_string(i % 50) + "/note" + std::to_string(i) + ".md";
      fs::create_directories(root / std::to_string(i % 50));
      std::ofstream(root / key) << text;
      FileSemanticEntry entry{compute_content_hash(text), "markdown", "2026-01-01T00:00:00+00:00", {}};
      for (const auto* section : {&one, &two}) {
        char id[9];
        std::snprintf(id, sizeof id, "%08zx", vectors.size());
        Vector v(kDefaultEmbeddingDim, 0.0f);
        v[vectors.size() % v.size()] = 1.0f;
        vectors.emplace(id, std::move(v));
        texts.emplace(id, *section);
        entry.chunks.push_back(ChunkMetadata{id, "Part", 0, 1, section->size()});
      }
      index.total_chunks += entry.chunks.size();
      index.files.emplace(key, std::move(entry));
    }
  }
  ~IndexedNotes() { fs::remove_all(root); }
  static std::string fmt_name(int notes) {
    return "velna-reuse-bench-" + std::to_string(::getpid()) + "-" + std::to_string(notes);
  }
};

// The run over notes whose entries are all reused: no embedding, only what
// a rebuild does for each file (read, hash, keep the entry, publish it, and
// whatever it writes to disk).
void BM_RebuildOfUnchangedNotes(benchmark::State& state) {
  const IndexedNotes notes(int(state.range(0)));
  if (auto e = shared_embedder(model_dir("full_size")); !e) state.SkipWithError(e.error().c_str());
  for (auto _ : state) {
    state.PauseTiming();
    auto app = new_app_state();
    set_locked(*app->semantic_index, std::optional<SemanticIndex>(notes.index));
    set_locked(*app->semantic_embeddings, EmbeddingMap(notes.vectors));
    set_locked(*app->semantic_chunk_texts, ChunkTextMap(notes.texts));
    const auto generation = mark_semantic_job_start(*app, SemanticJobKind::FullRebuild);
    state.ResumeTiming();
    auto st = run_full_semantic_rebuild(*app, FullRebuildJob{notes.root, model_dir("full_size"), notes.index, generation, 0, {}});
    if (!st) state.SkipWithError(st.error().c_str());
    state.PauseTiming();
    app.reset();
    state.ResumeTiming();
  }
  state.counters["files/s"] = benchmark::Counter(double(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RebuildOfUnchangedNotes)->Arg(1500)->Arg(3000)->Arg(6000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The measure: finding, reading and hashing the same notes, which any run
// that checks them for changes must do.
void BM_ReadAndHashNotes(benchmark::State& state) {
  const IndexedNotes notes(int(state.range(0)));
  for (auto _ : state) {
    for (const auto& item : discover_indexable_files(notes.root)) benchmark::DoNotOptimize(compute_content_hash(item.text));
  }
  state.counters["files/s"] = benchmark::Counter(double(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadAndHashNotes)->Arg(1500)->Arg(3000)->Arg(6000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

constexpr size_t kVectors = 100'000;
constexpr size_t kWidth = 384;

// Random unit vectors (100,000 unless said) in files of 10 chunks.
struct StoredIndex {
  std::unique_ptr<AppState> app = new_app_state();
  explicit StoredIndex(size_t count = kVectors) {
    std::mt19937 rng(11);
    std::normal_distribution<float> normal;
    SemanticIndex index = default_semantic_index();
    EmbeddingMap vectors;
    ChunkTextMap texts;
    vectors.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      char id[9];
      std::snprintf(id, sizeof id, "%08zx", i);
      Vector v(kWidth);
      float sq = 0;
      for (auto& x : v) {
        x = normal(rng);
        sq += x * x;
      }
      for (auto& x : v) x /= std::sqrt(sq);
      vectors.emplace(id, std::move(v));
      texts.emplace(id, "chunk text " + std::string(id));
      index.files["f" + std::to_string(i / 10) + ".md"].chunks.push_back(ChunkMetadata{id, std::nullopt, 0, 1, 20});
    }
    index.total_chunks = count;
    set_locked(*app->semantic_index, std::optional<SemanticIndex>(std::move(index)));
    set_locked(*app->semantic_embeddings, std::move(vectors));
    set_locked(*app->semantic_chunk_texts, std::move(texts));
  }
};

StoredIndex& stored() {
  static StoredIndex s;
  return s;
}

// The stored vectors copied into one array, row after row.
struct Contiguous {
  size_t count = 0;
  std::vector<float> values;
  explicit Contiguous(StoredIndex& s) {
    for (const auto& [id, v] : s.app->semantic_embeddings->value) values.insert(values.end(), v.begin(), v.end());
    count = values.size() / kWidth;
  }
  Vector query() const { return embed_texts(*full_size(), {kQuery}).value().front(); }
  size_t scan(const Vector& q) const {
    size_t kept = 0;
    for (size_t r = 0; r < count; ++r) {
      const float* row = values.data() + r * kWidth;
      float sum = 0;
      for (size_t i = 0; i < kWidth; ++i) sum += q[i] * row[i];
      kept += sum >= kMinScore;
    }
    return kept;
  }
  static constexpr const char* kQuery = "rocket planet garden";
};

constexpr size_t kOrdinaryChunks = 15'000;

StoredIndex& stored_15k() {
  static StoredIndex s(kOrdinaryChunks);
  return s;
}

// semantic_search on about 15,000 chunks with the real-size model, judged
// against the query's embedding alone plus one contiguous scan (the two
// benchmarks after it).
void BM_SemanticSearch_15k_FullSize(benchmark::State& state) {
  auto& s = stored_15k();
  (void)search_semantic_index(*s.app, "warm up", 1, model_dir("full_size"));
  for (auto _ : state) {
    auto r = search_semantic_index(*s.app, Contiguous::kQuery, 20, model_dir("full_size"));
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SemanticSearch_15k_FullSize)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_EmbedQuery_FullSize(benchmark::State& state) {
  const auto e = full_size();
  for (auto _ : state) benchmark::DoNotOptimize(embed_texts(*e, {Contiguous::kQuery}));
}
BENCHMARK(BM_EmbedQuery_FullSize)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_ContiguousScan_15k(benchmark::State& state) {
  static const Contiguous rows(stored_15k());
  const Vector q = rows.query();
  for (auto _ : state) benchmark::DoNotOptimize(rows.scan(q));
  state.SetBytesProcessed(std::int64_t(state.iterations() * rows.count * kWidth * 4));
}
BENCHMARK(BM_ContiguousScan_15k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_SemanticSearch_100k(benchmark::State& state) {
  auto& s = stored();
  (void)search_semantic_index(*s.app, "warm up", 1, model_dir("full_size"));
  for (auto _ : state) {
    auto r = search_semantic_index(*s.app, "rocket planet garden", 20, model_dir("full_size"));
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SemanticSearch_100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The measure: one contiguous scan of the same vectors, each scored
// against the query and kept when it reaches the threshold (the least any
// exhaustive search must do).
void BM_ReadStoredVectorsOnce_100k(benchmark::State& state) {
  static const Contiguous rows(stored());
  const Vector q = rows.query();
  for (auto _ : state) benchmark::DoNotOptimize(rows.scan(q));
  state.SetBytesProcessed(std::int64_t(state.iterations() * rows.count * kWidth * 4));
}
BENCHMARK(BM_ReadStoredVectorsOnce_100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two stores of 100,000 chunks, written once into a scratch project.
struct StoredFiles {
  fs::path root = fs::temp_directory_path() / ("velna-load-bench-" + std::to_string(::getpid()));
  SemanticIndex index;
  StoredFiles() {
    auto& s = stored();
    fs::create_directories(root);
    index = *copy_locked(*s.app->semantic_index);
    (void)write_embeddings_file(root, s.app->semantic_embeddings->value, kWidth);
    (void)write_chunk_texts(root, s.app->semantic_chunk_texts->value);
  }
  ~StoredFiles() { fs::remove_all(root); }
};

StoredFiles& stored_files() {
  static StoredFiles f;
  return f;
}

// index.json of those 10,000 files and 100,000 chunks, which every open
// reads on the command thread before it chooses the job.
void BM_LoadIndexFile_100k(benchmark::State& state) {
  auto& f = stored_files();
  (void)save_semantic_index(f.root, f.index);
  for (auto _ : state) {
    auto index = load_semantic_index(f.root);
    state.PauseTiming();
    if (index.total_chunks != kVectors) state.SkipWithError("index.json did not load whole");
    index = {};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoadIndexFile_100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fast load's reads: every vector and every chunk text into the maps
// that search uses (their release is not timed). The first load of the
// process, into memory it never used, is reported on its own: it is the
// one a user waits for when a project opens.
void BM_FastLoad_100k(benchmark::State& state) {
  auto& f = stored_files();
  bool first = true;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto vectors = load_embeddings(f.root, f.index);
    auto texts = read_chunk_texts(f.root);
    state.PauseTiming();
    if (first) {
      state.counters["first_load_ms"] =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      first = false;
    }
    if (vectors.size() != kVectors || !texts || !*texts || (*texts)->size() != kVectors) {
      state.SkipWithError("the stores did not load whole");
    }
    vectors = {};
    texts = std::nullopt;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FastLoad_100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_LoadEmbeddings_100k(benchmark::State& state) {
  auto& f = stored_files();
  for (auto _ : state) {
    auto vectors = load_embeddings(f.root, f.index);
    state.PauseTiming();
    vectors = {};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoadEmbeddings_100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_ReadChunkTexts_100k(benchmark::State& state) {
  auto& f = stored_files();
  for (auto _ : state) {
    auto texts = read_chunk_texts(f.root);
    state.PauseTiming();
    texts = std::nullopt;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReadChunkTexts_100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace velna
