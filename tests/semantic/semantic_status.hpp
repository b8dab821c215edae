#pragma once
// Waiting for the semantic jobs of a velna-cli session to settle.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/cli_session.hpp"

namespace velna::testing {

// Polls the status until no job runs (a bounded wait, not a timing check): a
// rebuild of a few files ends in seconds, but a loaded machine with the
// sanitizers on can take a minute or more. A status that cannot be read fails
// the test with what the program printed.
inline nlohmann::json wait_until_settled(CliSession& cli) {
  nlohmann::json status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string reply = cli.ok("get_semantic_index_status");
    if (reply.empty()) {
      ADD_FAILURE() << "get_semantic_index_status failed; velna-cli printed:\n" << cli.stderr_text();
      return status;
    }
    status = nlohmann::json::parse(reply);
    if (status["status"] != "Indexing") return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return status;
}

}  // namespace velna::testing
