/*
 * Gives the version-store tests inputs that don't vary between runs: timestamps parsed from text,
 * a clock that stands still, records with preset fields and a project folder inside a temp
 * directory.
 */
#pragma once
// Helpers of the version-store tests: a temp project root, fixed times and
// hand-made version records.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "records/json/datetime.hpp"
#include "records/version_records.hpp"
#include "support/temp_dir.hpp"
#include "versions/version_clock.hpp"

namespace velna::testing {

// Writes a file, creating its folders.
inline void put(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  write_file(p, text);
}

inline DateTime at(std::string_view rfc3339) {
  auto t = parse_rfc3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  // A bad literal fails the test but still returns a default time, so the rest of the test runs.
  return t.ok() ? *t : DateTime{};
}

inline VersionClock fixed_clock(std::string_view rfc3339) {
  const DateTime now = at(rfc3339);
  // The time is captured by copy, so each call gives the same instant.
  return VersionClock{[now] { return now; }};
}

inline FileVersion version_at(std::string id, std::string_view when, std::string hash = std::string(64, 'a')) {
  FileVersion v;
  v.version_id = std::move(id);
  v.file_path = "a.md";
  v.source = VersionSourceSystem{};
  v.trigger = VersionTrigger::DirectEdit;
  v.content_hash = std::move(hash);
  v.timestamp = at(when);
  return v;
}

struct VersionStoreTest : ::testing::Test {
  // Must stay first: members initialize in declaration order, and root is made inside base.
  TempDir base;
  std::filesystem::path root = base.mkdir("project");
  std::filesystem::path data = root / ".velna.nosync";
};

}  // namespace velna::testing
