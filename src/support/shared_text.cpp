/*
 * Makes the counted blocks behind shared texts, frees each when its last reference goes, and keeps
 * the tables that hand out one block per distinct text. The plain interner probes its table and
 * returns a copy of the reference it finds, storing the text first when the probe ends on a free
 * slot. The concurrent one hashes the text once, uses that hash to pick a shard, and runs the same
 * lookup under the shard's lock. An empty text has no block, and the tables rely on this to mark
 * free slots.
 */
#include "support/shared_text.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace velna {

SharedText::SharedText(std::string_view text) {
  if (text.empty()) return;
  // Header and bytes share one allocation; the extra byte holds the NUL that lets data() serve as
  // a C string.
  void* memory = std::malloc(offsetof(Block, bytes) + text.size() + 1);
  if (!memory) throw std::bad_alloc();
  block_ = static_cast<Block*>(memory);
  new (&block_->count) std::atomic<std::uint32_t>(1);
  block_->size = text.size();
  std::memcpy(block_->bytes, text.data(), text.size());
  block_->bytes[text.size()] = '\0';
  bool plain = true;
  for (const char c : text) plain &= static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\';
  block_->json_plain = plain;
}

void SharedText::release() noexcept {
  // The previous count of 1 marks the last owner. Acquire-release ordering makes other threads'
  // use of the block finish before it is freed.
  if (block_ && block_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->count.~atomic();
    std::free(block_);
  }
  block_ = nullptr;
}

TextInterner::TextInterner(size_t expected) {
  size_t n = 16;
  while (n < expected * 2) n <<= 1;
  slots_.resize(n);
}

TextInterner::Slot& TextInterner::slot_for(std::string_view text, size_t hash) {
  // Growing before the probe guarantees a free slot, without which the loop could run forever.
  // With 16 slots, a call made when 8 are taken doubles the table, since 9 * 2 > 16. Growth moves
  // the slots, so a returned reference holds only until the next call.
  if ((count_ + 1) * 2 > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.text.empty() || (s.hash == hash && s.text.view() == text)) return s;
  }
}

void TextInterner::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (Slot& s : old) {
    if (s.text.empty()) continue;
    // The stored texts are distinct, so the first free slot will do and no bytes are compared.
    size_t i = s.hash & mask;
    while (!slots_[i].text.empty()) i = (i + 1) & mask;
    slots_[i] = std::move(s);
  }
}

SharedText TextInterner::intern(std::string_view text) {
  if (text.empty()) return {};
  return intern(text, std::hash<std::string_view>()(text));
}

SharedText TextInterner::intern(std::string_view text, size_t hash) {
  if (text.empty()) return {};
  Slot& s = slot_for(text, hash);
  if (s.text.empty()) {
    s.hash = hash;
    s.text = SharedText(text);
    ++count_;
  }
  return s.text;
}

SharedText TextInterner::intern(const SharedText& text) {
  if (text.empty()) return {};
  return intern(text, std::hash<std::string_view>()(text.view()));
}

SharedText TextInterner::intern(const SharedText& text, size_t hash) {
  if (text.empty()) return {};
  Slot& s = slot_for(text.view(), hash);
  if (s.text.empty()) {
    s.hash = hash;
    s.text = text;
    ++count_;
  }
  return s.text;
}

ConcurrentTextInterner::ConcurrentTextInterner(size_t expected) : shards_(std::make_unique<Shard[]>(kShards)) {
  for (size_t i = 0; i < kShards; ++i) shards_[i].texts = TextInterner(expected / kShards);
}

SharedText ConcurrentTextInterner::intern(std::string_view text) {
  if (text.empty()) return {};
  const size_t hash = std::hash<std::string_view>()(text);
  Shard& shard = shard_for(hash);
  std::lock_guard lock(shard.mutex);
  return shard.texts.intern(text, hash);
}

SharedText ConcurrentTextInterner::intern(const SharedText& text) {
  if (text.empty()) return {};
  const size_t hash = std::hash<std::string_view>()(text.view());
  Shard& shard = shard_for(hash);
  std::lock_guard lock(shard.mutex);
  return shard.texts.intern(text, hash);
}

}  // namespace velna
