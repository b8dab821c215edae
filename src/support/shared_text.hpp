#pragma once
// An immutable text shared by reference: copies share one block of bytes, so
// a text that many records repeat (a file key, a link target, a line's
// context) is held once. Reads as a std::string_view.
//
// Copies may be made, read and dropped on any threads at once (the count is
// atomic); a SharedText object itself is not synchronised, like any value.
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velna {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string_view text);  // NOLINT: a text may stand wherever one is expected
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}
  SharedText(const char* text) : SharedText(std::string_view(text)) {}
  SharedText(const SharedText& other) noexcept : block_(other.block_) { retain(); }
  SharedText(SharedText&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  SharedText& operator=(const SharedText& other) noexcept {
    SharedText copy(other);
    swap(copy);
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    SharedText taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~SharedText() { release(); }

  std::string_view view() const { return block_ ? std::string_view(block_->bytes, block_->size) : std::string_view(); }
  // Whether the text holds none of the bytes a JSON string escapes (below
  // 0x20, the double quote, the backslash), found once when it was made, so
  // that writers can copy it without looking at it.
  bool json_plain() const { return !block_ || block_->json_plain; }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  const char* data() const { return block_ ? block_->bytes : ""; }
  size_t size() const { return block_ ? block_->size : 0; }
  bool empty() const { return block_ == nullptr; }
  bool starts_with(std::string_view prefix) const { return view().starts_with(prefix); }
  bool ends_with(std::string_view suffix) const { return view().ends_with(suffix); }
  // Whether both share one block (then they are equal without a look at the bytes).
  bool same_block(const SharedText& other) const { return block_ == other.block_; }
  void swap(SharedText& other) noexcept { std::swap(block_, other.block_); }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.block_ == b.block_ || a.view() == b.view(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) {
    if (a.block_ == b.block_) return std::strong_ordering::equal;
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(const SharedText& a, const std::string& b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const char* b) { return a.view() <=> std::string_view(b); }
  friend std::string operator+(const SharedText& a, std::string_view b) { return std::string(a.view()).append(b); }
  friend std::string operator+(std::string_view a, const SharedText& b) { return std::string(a).append(b.view()); }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << t.view(); }

 private:
  struct Block {
    std::atomic<std::uint32_t> count;
    std::uint32_t json_plain;
    std::size_t size;
    char bytes[1];  // size bytes and a NUL
  };
  void retain() const {
    if (block_) block_->count.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;

  Block* block_ = nullptr;  // none for the empty text
};

// Hands out one SharedText per distinct text, so that equal texts share one
// block. Not synchronised: one interner per thread or per pass.
//
// An open-addressed table that keeps each text's hash beside it, so a lookup
// touches the text's bytes only when the hashes agree: interning millions of
// links' targets and sources is a large part of reading a stored graph.
class TextInterner {
 public:
  explicit TextInterner(size_t expected = 0);
  SharedText intern(std::string_view text);
  SharedText intern(const std::string& text) { return intern(std::string_view(text)); }
  // The same, keeping `text`'s own block when the text is new.
  SharedText intern(const SharedText& text);
  // Both, with the text's std::hash already known.
  SharedText intern(std::string_view text, size_t hash);
  SharedText intern(const SharedText& text, size_t hash);
  size_t size() const { return count_; }

 private:
  struct Slot {
    size_t hash = 0;
    SharedText text;  // empty: a free slot
  };
  Slot& slot_for(std::string_view text, size_t hash);
  void grow();

  std::vector<Slot> slots_;  // a power of two in size, at most half full
  size_t count_ = 0;
};

// The same for many threads at once: texts are spread over shards by their
// hash, each shard an interner behind its own lock, so threads seldom wait
// on one another.
class ConcurrentTextInterner {
 public:
  explicit ConcurrentTextInterner(size_t expected = 0);
  SharedText intern(std::string_view text);
  SharedText intern(const std::string& text) { return intern(std::string_view(text)); }
  SharedText intern(const SharedText& text);

 private:
  struct alignas(64) Shard {  // a cache line of its own: no two locks share one
    std::mutex mutex;
    TextInterner texts;
  };
  static constexpr size_t kShards = 64;
  Shard& shard_for(size_t hash) { return shards_[(hash >> 32) % kShards]; }
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace velna

template <>
struct std::hash<velna::SharedText> {
  size_t operator()(const velna::SharedText& t) const noexcept { return std::hash<std::string_view>()(t.view()); }
};
