#pragma once
// Records of the semantic index.
// (Placeholder: the members and codecs come with the records work.)
#include <cstdint>
#include <optional>
#include <string>

namespace velna {

struct SemanticIndex {};

enum class SemanticIndexState { Idle, Indexing, Error, NotAvailable };

struct SemanticIndexStatus {
  SemanticIndexState status = SemanticIndexState::NotAvailable;
  std::uint64_t progress_current = 0;
  std::uint64_t progress_total = 0;
  std::optional<std::string> error;
  // Never written out: bookkeeping of the semantic jobs.
  std::uint64_t active_jobs = 0;
  bool full_rebuild_running = false;
};

}  // namespace velna
