#pragma once
// One change of a proposal, as the tests write them.
#include <optional>
#include <string>
#include <utility>

#include "records/proposal_records.hpp"

namespace velna::testing {

inline FileChange change(FileOperation op, std::string path, std::optional<std::string> content = std::nullopt,
                         std::optional<std::string> new_path = std::nullopt) {
  return FileChange{std::move(path), std::move(new_path), op, "change", std::move(content), std::nullopt, {}};
}

}  // namespace velna::testing
