// The embedded interface: the build-time table, its lookup order and the
// script hashes of the security policy.
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/embedded_assets.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace velna {

// The cases read assets from two tables: a small fixture with known files, and the interface built
// into the application. One lookup takes an exact path and gives nothing when it is absent; the
// other resolves a page request through fallbacks and reports which path it served. The fixture
// pins the exact results, while the application's table is compared with the build's dist
// directory, file by file.
const InterfaceAssets& fixture_interface();

namespace {

const InterfaceAssets& fixture() { return fixture_interface(); }

TEST(EmbeddedAssets, TableHoldsEveryFileSortedAndCompressed) {
  const auto& a = fixture();
  ASSERT_EQ(a.entries.size(), 6u);
  // Strict less-than shows two things at once: the paths ascend, and none appears twice.
  for (size_t i = 1; i < a.entries.size(); ++i) EXPECT_LT(a.entries[i - 1].path, a.entries[i].path);
  EXPECT_EQ(asset_bytes(a, "/assets/app-Ab3_x-9z.js"), "export const answer = 42;\n");
  EXPECT_EQ(asset_bytes(a, "/guide/index.html"), "<p>guide index</p>");
  EXPECT_EQ(asset_bytes(a, "/missing.js"), std::nullopt);
  // A page is listed even when it has no hashes, so an empty list is a valid result and not a
  // missing page.
  ASSERT_EQ(a.page_hashes.size(), 1u);
  EXPECT_EQ(a.page_hashes[0].page, "/index.html");
  EXPECT_TRUE(a.page_hashes[0].hashes.empty());
}

TEST(EmbeddedAssets, ScriptHashesCoverJsAndMjs) {
  const auto& a = fixture();
  ASSERT_EQ(a.script_hashes.size(), 2u);
  // sha256 of "export const answer = 42;\n", base64.
  EXPECT_EQ(a.script_hashes[0], "'sha256-ogmL2SsQv4uBbSS3VWsc6MSah50TBIkGXvEFHBfgQvY='");
  for (std::string_view h : a.script_hashes) {
    // 53 is two quotes, the 7 characters of "sha256-" and the 44 base64 characters that 32 bytes
    // take.
    EXPECT_EQ(h.size(), 53u);
    EXPECT_TRUE(h.starts_with("'sha256-"));
  }
}

TEST(EmbeddedAssets, LookupOrder) {
  struct Case {
    const char* request;
    const char* served;
  };
  // Trailing slashes do not count, and an empty path means the start page. "/docs" is found by
  // adding ".html", "/guide" by adding "/index.html". A path that matches nothing, such as a
  // client-side route, gets "/index.html", so a missing file is answered with the start page and
  // not with an error.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/docs", "/docs.html"},
      {"/docs/", "/docs.html"},
      {"/docs.html", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/assets/app-0a1b2c3d.css", "/assets/app-0a1b2c3d.css"},
      {"/some/client/route", "/index.html"},
      {"/assets//", "/index.html"},
  };
  for (const Case& c : cases) {
    auto served = serve_interface_path(fixture(), c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.served) << c.request;
    // value() throws when the expected path is not in the fixture, so a mistyped row fails instead
    // of comparing two absent results.
    EXPECT_EQ(served->bytes, asset_bytes(fixture(), c.served).value());
  }
}

TEST(EmbeddedAssets, NoEntryAndNoFallbackFails) {
  // The span only points at this entry, so the entry has to outlive the table. Its data may be
  // null because the lookup fails before any bytes are needed.
  const AssetEntry only{"/docs.html", nullptr, 0, 0};
  const InterfaceAssets tiny{std::span<const AssetEntry>(&only, 1), {}, {}};
  EXPECT_FALSE(serve_interface_path(tiny, "/elsewhere"));
}

TEST(EmbeddedAssets, TheApplicationInterfaceMatchesDist) {
  const auto& a = embedded_interface();
  const std::filesystem::path dist = std::filesystem::path(VELNA_BINARY_DIR) / "dist";
  size_t files = 0, scripts = 0;
  // Each file on disk must be in the table with the same bytes. The equal counts below cover the
  // other direction: the table holds nothing that dist lacks.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Table keys start with a slash and use forward slashes, so the relative path is brought into
    // that form.
    const std::string rel = "/" + std::filesystem::relative(e.path(), dist).generic_string();
    if (rel.ends_with(".js") || rel.ends_with(".mjs")) ++scripts;
    EXPECT_EQ(asset_bytes(a, rel), testing::read_file(e.path())) << rel;
  }
  EXPECT_EQ(a.entries.size(), files);
  EXPECT_EQ(a.script_hashes.size(), scripts);
  EXPECT_EQ(interface_content_type("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(interface_content_type("/app.js"), "text/javascript; charset=utf-8");
}

}  // namespace
}  // namespace velna
