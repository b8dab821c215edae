#pragma once
// Answers kept by key for threads that look up the same things, behind
// locks spread by the key's hash. The first answer made stays: two threads
// may both make one, and the later is dropped. No lock is needed to read an
// answer once given (a map's elements stay where they are as it grows). A
// key that views text needs that text to outlive the memo.
#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace velna {

template <class Key, class Value, size_t kShards = 16>
class ShardedMemo {
 public:
  template <class Make>
  const Value& of(const Key& key, Make&& make) {
    Shard& shard = shards_[std::hash<Key>{}(key) % kShards];
    {
      std::lock_guard lock(shard.mutex);
      if (const auto it = shard.values.find(key); it != shard.values.end()) return it->second;
    }
    Value made = make();
    std::lock_guard lock(shard.mutex);
    return shard.values.try_emplace(key, std::move(made)).first->second;
  }

 private:
  struct alignas(64) Shard {
    std::mutex mutex;
    std::unordered_map<Key, Value> values;
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace velna
