// Writers, readers and header checks of chunks.bin and embeddings.bin.
#include "semantic/binary_stores.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <utility>
#include <mutex>

#include <fmt/format.h>

#include "encoding/utf8.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/project_dir.hpp"
#include "platform/unique_fd.hpp"
#include "semantic/index_file.hpp"
#include "state/json_loader.hpp"
#include "support/log.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kStoresLog = "velna_lib::semantic::persistence";
// Shared by both stores and compared for exact equality on reading, so raising it makes existing
// files of both kinds unreadable to the readers and a mismatch to the header checks.
constexpr std::uint32_t kStoreVersion = 1;
// 1,048,576 bytes. It is a threshold for writing the buffer out, not a limit on its size, because
// the check comes after a whole record has been appended.
constexpr size_t kFlushBytes = 1 << 20;
constexpr std::string_view kChunksName = "chunks.bin";
constexpr std::string_view kEmbeddingsName = "embeddings.bin";
// The older layout used folders without the .bin ending, so they can stand beside the new files
// under the same parent.
constexpr std::string_view kLegacyEmbeddingsName = "embeddings";
constexpr std::string_view kLegacyChunksName = "chunks";

// Numbers and floats are copied to and from the files as raw memory, with no byte swapping
// anywhere, so a big-endian build would write and read them reversed.
static_assert(std::endian::native == std::endian::little, "the stores are written in the machine's byte order");

// One writer per store at a time: the temp name is fixed.
std::mutex& chunks_write_mutex() {
  // A function-local static is constructed on first use, and the language makes that construction
  // thread-safe.
  static std::mutex m;
  return m;
}
// Separate from the chunks mutex because the temp names differ: both stores may be written at the
// same time.
std::mutex& embeddings_write_mutex() {
  static std::mutex m;
  return m;
}

// Appends the value's own bytes, low byte first: 258 becomes the bytes 2 and 1.
void put_u16(std::string& out, std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }
void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

// The names of one store's texts and files.
struct StoreNames {
  std::string_view noun;  // "chunks" or "embeddings"
  std::string name;       // its file in the semantic folder
};

// A file of the semantic folder below the root.
std::string semantic_rel(std::string_view name) { return fmt::format("{}/{}", kSemanticDirRel, name); }

// Streams a store into its temp file in blocks, then renames it into place.
// Both live in the semantic folder, opened beneath the root with no link on
// the way, so neither can be written anywhere else.
class StoreWriter {
 public:
  // Touches no file yet. The order is open, then appending to buffer with flush_if_full, then
  // finish; after any failure the writer is done and must not be used again.
  explicit StoreWriter(StoreNames names) : names_(std::move(names)) {}

  Status open(const fs::path& root) {
    auto dir = open_project_dir(root);
    if (!dir) return fail(fmt::format("Root path does not exist: {}", root.native()));
    auto folder = make_folders(*dir, kSemanticDirRel, Links::None);
    if (!folder) return fail(fmt::format("Failed to create semantic dir: {}", folder.error()));
    // Keeping the folder's descriptor ties the create, rename and unlink calls to this one folder,
    // even if its path comes to name another while the store is being written.
    folder_ = std::move(folder->fd);
    tmp_ = names_.name + ".tmp";
    // O_TRUNC lets a temp file left by an interrupted run be reused from empty, and O_NOFOLLOW
    // makes the open fail if a link stands at the temp name.
    fd_ = UniqueFd(::openat(folder_.fd, tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd_.valid()) return write_failure(errno);
    return {};
  }

  std::string& buffer() { return buffer_; }

  // Call this between records. With 1,048,000 bytes buffered nothing is written; a further record
  // of 1,000 bytes takes it past the threshold and the whole buffer goes out.
  Status flush_if_full() { return buffer_.size() >= kFlushBytes ? flush() : Status{}; }

  // The order matters: remaining bytes, fsync, close, rename, then the folder. Up to the rename a
  // failure leaves the old store in place; if only the folder flush fails, the new store already
  // has its name although an error is returned.
  Status finish() {
    if (auto st = flush(); !st) return st;
    // Must come before the rename, or a crash could leave the store's name on a file whose
    // contents never reached the disk.
    if (::fsync(fd_.fd) != 0) return write_failure(errno);
    fd_.reset();
    // Replaces the old store in one step. A reader that has already mapped the old file keeps its
    // contents, since the mapping holds on to that file and not to the name.
    if (::renameat(folder_.fd, tmp_.c_str(), folder_.fd, names_.name.c_str()) != 0) {
      return fail(fmt::format("Failed to rename consolidated {}: {}", names_.noun, os_error_text(errno)));
    }
    // The rename is a change to the folder, so the fsync of the file does not cover it.
    if (auto flushed = flush_folder(folder_.fd); !flushed) {
      return fail(fmt::format("Failed to rename consolidated {}: {}", names_.noun, flushed.error()));
    }
    return {};
  }

 private:
  // write_all reports an errno value, with zero for success. The buffer is cleared only after
  // success, so the next block starts empty and no record is written twice.
  Status flush() {
    if (const int err = write_all(fd_.fd, buffer_); err != 0) return write_failure(err);
    buffer_.clear();
    return {};
  }

  // Takes the error number by value because closing and unlinking can overwrite errno before the
  // message is built.
  Status write_failure(int err) {
    fd_.reset();
    ::unlinkat(folder_.fd, tmp_.c_str(), 0);
    return fail(fmt::format("Failed to write consolidated {}: {}", names_.noun, os_error_text(err)));
  }

  StoreNames names_;
  UniqueFd folder_;
  std::string tmp_;
  UniqueFd fd_;
  std::string buffer_;
};

// A bounded cursor over a whole store read into memory.
struct ByteCursor {
  // Borrowed, as is everything take returns: the mapping behind it must outlive both, which is why
  // the readers copy ids, texts and vectors into their maps.
  std::string_view bytes;
  size_t pos = 0;
  std::string_view truncated;

  Result<std::string_view> take(size_t n) {
    // pos never passes the end, so the subtraction cannot wrap, whereas pos + n could for a huge
    // n. With 20 bytes and pos at 16, taking 4 succeeds and taking 5 fails, leaving pos where it
    // was.
    if (bytes.size() - pos < n) return fail(std::string(truncated));
    auto out = bytes.substr(pos, n);
    pos += n;
    return out;
  }
  // A little-endian unsigned number of sizeof(T) bytes.
  template <class T>
  Result<T> number() {
    auto b = take(sizeof(T));
    if (!b) return b.failure();
    T v;
    // Ids and texts of any length come before a number, so it may lie at an unaligned address;
    // memcpy reads it where a pointer cast would be undefined.
    std::memcpy(&v, b->data(), sizeof(T));
    return v;
  }
  Result<std::uint32_t> u32() { return number<std::uint32_t>(); }
  Result<std::uint16_t> u16() { return number<std::uint16_t>(); }
  size_t left() const { return bytes.size() - pos; }
};

// A whole store seen in memory through a read-only mapping of the file,
// populated by the kernel in one call: reading or touching hundreds of MB
// page by page costs far more, on some virtual machines seconds. The stores
// are only ever replaced by a rename, never cut short in place, so the
// mapped file keeps its length while it is decoded; the length is taken
// when it is mapped and every take is bounded by it.
class StoreBytes {
 public:
  StoreBytes() = default;
  // Empties the source, so that only one of the two objects unmaps the region.
  StoreBytes(StoreBytes&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  StoreBytes& operator=(StoreBytes&&) = delete;
  ~StoreBytes() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  static Result<StoreBytes> map(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    StoreBytes out;
    // mmap refuses a length of zero. The empty view returned instead makes the first take fail, so
    // an empty file is reported as truncated.
    if (st.st_size == 0) return out;
    // The mapping stays valid after the descriptor is closed, so read_store_bytes can let its file
    // go on return.
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) return fail(os_error_text(errno));
    out.data_ = static_cast<char*>(p);
    out.size_ = static_cast<size_t>(st.st_size);
    return out;
  }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

// Reads the store whole; none when it does not exist.
Result<std::optional<StoreBytes>> read_store_bytes(const fs::path& root, std::string_view name,
                                                   std::string_view noun) {
  auto dir = open_project_dir(root);
  // A root that cannot be opened counts as having no store, so the caller sees none and not an
  // error; failures after this point are errors.
  if (!dir || !store_file_exists(*dir, semantic_rel(name))) return std::optional<StoreBytes>();
  auto opened = open_file(*dir, semantic_rel(name), Links::None);
  if (!opened) return fail(fmt::format("Failed to read consolidated {}: {}", noun, opened.error()));
  auto contents = StoreBytes::map(opened->fd.fd);
  if (!contents) return fail(fmt::format("Failed to read consolidated {}: {}", noun, contents.error()));
  return std::optional<StoreBytes>(std::move(*contents));
}

// Leaves the cursor at offset 8, on the first field that differs between the two stores. The magic
// is checked first, so a file of another kind is not reported as a wrong version.
Status check_magic_and_version(ByteCursor& c, std::string_view magic, std::string_view noun) {
  auto m = c.take(4);
  if (!m) return m.failure();
  if (*m != magic) return fail(fmt::format("Invalid magic bytes in consolidated {}", noun));
  auto version = c.u32();
  if (!version) return version.failure();
  if (*version != kStoreVersion) {
    return fail(fmt::format("Unsupported consolidated {} version: {} (expected {})", noun, *version, kStoreVersion));
  }
  return {};
}

// Reads a two-byte length and then that many bytes: an id of 8 characters takes 10 bytes. The
// result is a copy and no longer depends on the mapping.
Result<std::string> take_chunk_id(ByteCursor& c) {
  auto len = c.u16();
  if (!len) return len.failure();
  auto id = c.take(*len);
  if (!id) return id.failure();
  if (auto err = find_utf8_error(*id)) return fail(fmt::format("Invalid UTF-8 in chunk ID: {}", utf8_error_text(*err)));
  return std::string(*id);
}

// What a header promises must fit in the bytes left; reserve no more.
size_t bounded_reserve(std::uint32_t count, size_t left, size_t min_record) {
  // A header claiming 1,000,000 records with 600 bytes left and a minimum of 6 bytes each reserves
  // room for 100. min_record must not be zero; the callers pass at least 2.
  return std::min<size_t>(count, left / min_record);
}

// Gives exactly n bytes or nothing. A missing file, a read error and a file shorter than the
// header all look alike to the caller, which treats each as no match.
std::optional<std::string> read_header(const fs::path& root, std::string_view name, size_t n) {
  auto dir = open_project_dir(root);
  if (!dir) return std::nullopt;
  auto opened = open_file(*dir, semantic_rel(name), Links::None);
  if (!opened) return std::nullopt;
  const UniqueFd& fd = opened->fd;
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd.fd, out.data() + got, n - got);
    // A signal can interrupt the read before any byte arrives; that is no failure, so the same
    // range is tried again.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<size_t>(r);
  }
  return out;
}

// Best effort: a failed removal is only logged, and a folder that is already gone produces no log
// line at all.
void remove_legacy_dir(const fs::path& root, std::string_view name, std::string_view cleaned,
                       std::string_view failed) {
  auto dir = open_project_dir(root);
  if (!dir || !store_file_exists(*dir, semantic_rel(name))) return;
  // A link in the folder's place goes, never what it names.
  if (auto removed = remove_tree(*dir, semantic_rel(name), Links::None); !removed) {
    log_warn(kStoresLog, fmt::format("{}: {}", failed, removed.error()));
  } else {
    log_info(kStoresLog, cleaned);
  }
}

}  // namespace

fs::path chunks_file_path(const fs::path& root) { return semantic_dir(root) / kChunksName; }
fs::path embeddings_file_path(const fs::path& root) { return semantic_dir(root) / kEmbeddingsName; }
fs::path legacy_embeddings_dir(const fs::path& root) { return semantic_dir(root) / kLegacyEmbeddingsName; }
fs::path legacy_chunks_dir(const fs::path& root) { return semantic_dir(root) / kLegacyChunksName; }

Status write_chunk_texts(const fs::path& root, const ChunkTextMap& texts) {
  // Taken before open, because opening truncates the temp file and would destroy what another
  // writer had put there.
  std::lock_guard lock(chunks_write_mutex());
  StoreWriter w({"chunks", std::string(kChunksName)});
  if (auto st = w.open(root); !st) return st;
  std::string& out = w.buffer();
  out.append("VLNC");
  put_u32(out, kStoreVersion);
  // Ends a header of 12 bytes: magic, version, count. chunks_file_matches reads these fields by
  // fixed offsets, so a change here must be made there too.
  put_u32(out, static_cast<std::uint32_t>(texts.size()));
  for (const auto& [id, text] : texts) {
    // A record is id length, id, text length, text. An id of 8 bytes with a text of 5 takes 2 + 8
    // + 4 + 5 = 19 bytes.
    put_u16(out, static_cast<std::uint16_t>(id.size()));
    out.append(id);
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
    if (auto st = w.flush_if_full(); !st) return st;
  }
  return w.finish();
}

Status write_embeddings_file(const fs::path& root, const EmbeddingMap& vectors, std::uint64_t width) {
  std::lock_guard lock(embeddings_write_mutex());
  StoreWriter w({"embeddings", std::string(kEmbeddingsName)});
  if (auto st = w.open(root); !st) return st;
  size_t kept = 0;
  // Counted in a pass of its own because the header goes out before the records and is not
  // revisited once a block has been flushed.
  for (const auto& [id, v] : vectors) kept += v.size() == width ? 1 : 0;
  if (kept != vectors.size()) {
    log_warn(kStoresLog,
             fmt::format("Skipping {} embedding(s) with wrong dim (expected {})", vectors.size() - kept, width));
  }
  std::string& out = w.buffer();
  out.append("VLNE");
  put_u32(out, kStoreVersion);
  put_u32(out, static_cast<std::uint32_t>(width));
  put_u32(out, static_cast<std::uint32_t>(kept));
  for (const auto& [id, v] : vectors) {
    // Must be the same test as in the count above, or the header would promise a different number
    // of records. Records carry no vector length, so one of another length would also shift all
    // that follow.
    if (v.size() != width) continue;
    put_u16(out, static_cast<std::uint16_t>(id.size()));
    out.append(id);
    // With a width of 3 and an id of 8 bytes a record takes 2 + 8 + 12 = 22 bytes.
    out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
    if (auto st = w.flush_if_full(); !st) return st;
  }
  return w.finish();
}

// Three outcomes: a failure, an empty optional for no store, or a map. A store with a count of
// zero gives an empty map, which is not the same as none.
Result<std::optional<ChunkTextMap>> read_chunk_texts(const fs::path& root) {
  auto bytes = read_store_bytes(root, kChunksName, "chunks");
  if (!bytes) return bytes.failure();
  if (!*bytes) return std::optional<ChunkTextMap>();
  ByteCursor c{(*bytes)->view(), 0, "Consolidated chunks file truncated"};
  if (auto st = check_magic_and_version(c, "VLNC", "chunks"); !st) return st.failure();
  auto count = c.u32();
  if (!count) return count.failure();
  ChunkTextMap map;
  // The smallest record is 6 bytes: a two-byte and a four-byte length, with an empty id and an
  // empty text.
  map.reserve(bounded_reserve(*count, c.left(), 6));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto id = take_chunk_id(c);
    // Any damaged record ends the read with its error, and the entries decoded so far are dropped
    // with the map.
    if (!id) return id.failure();
    auto len = c.u32();
    if (!len) return len.failure();
    auto text = c.take(*len);
    if (!text) return text.failure();
    if (auto err = find_utf8_error(*text)) {
      return fail(fmt::format("Invalid UTF-8 in chunk text for {}: {}", *id, utf8_error_text(*err)));
    }
    // If an id occurs twice, the later text wins.
    map.insert_or_assign(std::move(*id), std::string(*text));
  }
  return std::optional<ChunkTextMap>(std::move(map));
}

Result<std::optional<EmbeddingMap>> read_embeddings_file(const fs::path& root) {
  auto bytes = read_store_bytes(root, kEmbeddingsName, "embeddings");
  if (!bytes) return bytes.failure();
  if (!*bytes) return std::optional<EmbeddingMap>();
  ByteCursor c{(*bytes)->view(), 0, "Consolidated embeddings file truncated"};
  if (auto st = check_magic_and_version(c, "VLNE", "embeddings"); !st) return st.failure();
  auto width = c.u32();
  if (!width) return width.failure();
  auto count = c.u32();
  if (!count) return count.failure();
  // Widened before the multiplication, so on a 64-bit platform the largest 32-bit width cannot
  // wrap to a small byte count.
  const size_t vector_bytes = static_cast<size_t>(*width) * 4;
  EmbeddingMap map;
  map.reserve(bounded_reserve(*count, c.left(), 2 + vector_bytes));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto id = take_chunk_id(c);
    if (!id) return id.failure();
    // The bounds check comes before decode_f32_le allocates, so a huge width in the header fails
    // as truncated instead of asking for that much memory.
    auto raw = c.take(vector_bytes);
    if (!raw) return raw.failure();
    map.insert_or_assign(std::move(*id), decode_f32_le(*raw));
  }
  return std::optional<EmbeddingMap>(std::move(map));
}

// A true result vouches for the header alone; the records are not looked at, so a later full read
// can still fail.
bool chunks_file_matches(const fs::path& root, std::uint64_t expected_count) {
  const auto header = read_header(root, kChunksName, 12);
  if (!header) return false;
  std::uint32_t version, count;
  std::memcpy(&version, header->data() + 4, 4);
  std::memcpy(&count, header->data() + 8, 4);
  // The stored count is widened for the comparison, so an expected count beyond 32 bits never
  // matches.
  return header->compare(0, 4, "VLNC") == 0 && version == kStoreVersion && count == expected_count;
}

bool embeddings_file_matches(const fs::path& root, std::uint64_t expected_width, std::uint64_t expected_count) {
  const auto header = read_header(root, kEmbeddingsName, 16);
  if (!header) return false;
  std::uint32_t version, width, count;
  std::memcpy(&version, header->data() + 4, 4);
  std::memcpy(&width, header->data() + 8, 4);
  // Width comes before count here, which puts the count at offset 12 and not at 8 as in
  // chunks.bin.
  std::memcpy(&count, header->data() + 12, 4);
  return header->compare(0, 4, "VLNE") == 0 && version == kStoreVersion && width == expected_width &&
         count == expected_count;
}

// Tries the single file first. A read error, a missing file or a width unlike the index's leads to
// the loop over the older files at the end; an empty store is accepted as the answer and ends the
// search.
EmbeddingMap load_embeddings(const fs::path& root, const SemanticIndex& index) {
  auto read = read_embeddings_file(root);
  if (!read) {
    log_warn(kStoresLog,
             fmt::format("Failed to load consolidated embeddings ({}), falling back to per-chunk loading", read.error()));
  } else if (!*read) {
    log_info(kStoresLog, "No consolidated embeddings file, falling back to per-chunk loading");
  } else if ((*read)->empty()) {
    log_info(kStoresLog, "Loaded 0 embeddings from consolidated file (empty)");
    return {};
  } else {
    // One vector is enough to check, since each vector in the file was decoded with the width from
    // its header. The empty case above makes begin() valid here.
    const size_t width = (*read)->begin()->second.size();
    if (width == index.embedding_dim) {
      log_info(kStoresLog, fmt::format("Loaded {} embeddings from consolidated file", (*read)->size()));
      // Moves the map out of the result, so the vectors are not copied.
      return std::move(**read);
    }
    log_warn(kStoresLog, fmt::format("Consolidated embeddings dim {} != index dim {}, falling back to per-chunk loading",
                                     width, index.embedding_dim));
  }
  EmbeddingMap map;
  for (const auto& [path, entry] : index.files) {
    for (const auto& chunk : entry.chunks) {
      // The index supplies the ids here, as the older files hold only vectors. A chunk without a
      // usable file is skipped and the rest still load.
      if (auto v = load_legacy_chunk_embedding(root, chunk.id)) map.insert_or_assign(chunk.id, std::move(*v));
    }
  }
  return map;
}

// Both the length and the letters matter: 00ab12ff passes, while 00AB12FF and the equally long
// ../index fail, so no accepted id can contain a slash or a dot.
bool is_chunk_id_file_name(std::string_view id) {
  if (id.size() != 8) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::vector<float>> load_legacy_chunk_embedding(const fs::path& root, std::string_view chunk_id) {
  // Has to come before the id is put into a path below.
  if (!is_chunk_id_file_name(chunk_id)) return std::nullopt;
  auto dir = open_project_dir(root);
  if (!dir) return std::nullopt;
  auto contents = read_whole(*dir, semantic_rel(fmt::format("{}/{}.bin", kLegacyEmbeddingsName, chunk_id)), Links::None);
  if (!contents) return std::nullopt;
  // decode_f32_le drops leftover bytes, so without this test a file of 10 bytes would pass as a
  // vector of 2 floats.
  if (contents->size() % 4 != 0) {
    log_warn(kStoresLog, fmt::format("Corrupt embedding file for chunk {}: size not multiple of 4", chunk_id));
    return std::nullopt;
  }
  return decode_f32_le(*contents);
}

// load_embeddings falls back to this folder, so once it is gone embeddings.bin is the only source
// of vectors.
void remove_legacy_embeddings_dir(const fs::path& root) {
  remove_legacy_dir(root, kLegacyEmbeddingsName, "Cleaned up legacy per-chunk embeddings directory",
                    "Failed to clean up legacy embeddings directory");
}

// read_chunk_texts never looks in this folder, so removing it does not change what that function
// returns.
void remove_legacy_chunks_dir(const fs::path& root) {
  remove_legacy_dir(root, kLegacyChunksName, "Cleaned up legacy per-chunk text directory",
                    "Failed to clean up legacy chunks directory");
}

std::vector<float> decode_f32_le(std::string_view bytes) {
  std::vector<float> out(bytes.size() / 4);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes. The copy also copes with input that is not aligned for floats.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

}  // namespace velna
