#include "support/shared_text.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace velna {

SharedText::SharedText(std::string_view text) {
  if (text.empty()) return;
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
  if (block_ && block_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->count.~atomic();
    std::free(block_);
  }
  block_ = nullptr;
}

SharedText TextInterner::intern(std::string_view text) {
  if (text.empty()) return {};
  if (const auto it = set_.find(text); it != set_.end()) return *it;
  return *set_.emplace(text).first;
}

SharedText TextInterner::intern(const SharedText& text) {
  if (text.empty()) return {};
  if (const auto it = set_.find(text.view()); it != set_.end()) return *it;
  return *set_.insert(text).first;
}

}  // namespace velna
