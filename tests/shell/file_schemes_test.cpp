// The project-file scheme and the asset protocol: what is served, with which
// headers, and that nothing outside the open project is ever read.
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/file_schemes.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using Headers = std::vector<std::pair<std::string, std::string>>;

// A temporary directory holds an open project and, beside it, a secret file that must never be
// served. Requests for the project-file scheme go first through the URL splitter, which leaves the
// path encoded, and then to the server function, which decodes it and looks under the root stored
// in the application state. The asset protocol takes an absolute path instead and answers a
// refusal with 403 where the scheme answers 404. Both depend on the root in the shared state,
// which single cases replace or clear.
class VelnaFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir.mkdir("project");
  std::unique_ptr<AppState> state = new_app_state();
  // The explicit length of 14 keeps the two NUL bytes and the "data" behind them. Bytes lost at a
  // NUL would show in the body and in Content-Length.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0data", 14);

  void SetUp() override {
    dir.write("project/sub dir/my image.png", png);
    dir.write("project/photo.jpeg", "jpeg");
    dir.write("project/photo.jpg", "jpg");
    dir.write("project/PHOTO.PNG", "upper");
    dir.write("project/notes.md", "# notes");
    dir.write("project/doc.docx", "docx");
    dir.write("project/noext", "plain");
    dir.write("secret.png", "outside");
    // Two ways out through links: a directory link to the parent of the project and a file link
    // straight to the secret. Both names lie inside the project, so only the resolved target gives
    // them away.
    fs::create_directory_symlink(dir.path(), root / "escape");
    fs::create_symlink(dir / "secret.png", root / "secret-link.png");
    set_locked(state->root_path, root.string());
  }

  SchemeResponse get(std::string_view url) { return serve_velna_file(*state, request_url_path(url)); }

  // A refused path and a missing file give the same answer, to the letter. The allow-origin header
  // is there on failure too, so a page of another origin can read the status.
  void expect_not_found(std::string_view url) {
    const SchemeResponse r = get(url);
    EXPECT_EQ(r.status, 404) << url;
    EXPECT_EQ(r.body, "File not found: No such file or directory (os error 2)") << url;
    EXPECT_EQ(r.headers, (Headers{{"Access-Control-Allow-Origin", "*"}})) << url;
  }
};

TEST_F(VelnaFileTest, ServesEncodedPathWithItsHeaders) {
  // An encoded slash separates folders just as a plain one does, and the query and fragment play
  // no part in finding the file.
  for (const char* url : {"velna-file://localhost/sub%20dir%2Fmy%20image.png",
                          "velna-file://localhost/sub%20dir%2Fmy%20image.png?v=3#frag",
                          "velna-file://localhost/sub%20dir/my%20image.png"}) {
    const SchemeResponse r = get(url);
    EXPECT_EQ(r.status, 200) << url;
    EXPECT_EQ(r.body, png);
    EXPECT_EQ(r.headers, (Headers{{"Content-Type", "image/png"},
                                  {"Content-Length", std::to_string(png.size())},
                                  {"Access-Control-Allow-Origin", "*"}}));
  }
}

TEST_F(VelnaFileTest, ContentTypeByExactExtension) {
  // The extension is matched with its case, so "PHOTO.PNG" is served but only as a plain byte
  // stream.
  const std::pair<const char*, const char*> cases[] = {
      {"photo.jpeg", "image/jpeg"},
      {"photo.jpg", "image/jpeg"},
      {"PHOTO.PNG", "application/octet-stream"},
      {"notes.md", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"doc.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  };
  for (const auto& [name, type] : cases) {
    const SchemeResponse r = get(std::string("velna-file://localhost/") + name);
    ASSERT_EQ(r.status, 200) << name;
    // This relies on Content-Type being the first header.
    EXPECT_EQ(r.headers.at(0).second, type) << name;
  }
  EXPECT_EQ(velna_file_content_type("a.b/c.gif"), "image/gif");
  EXPECT_EQ(velna_file_content_type("x.webp"), "image/webp");
  EXPECT_EQ(velna_file_content_type("x.pdf"), "application/pdf");
  // Only the last path component counts; a dot in a folder's name gives no extension.
  EXPECT_EQ(velna_file_content_type("dir.png/file"), "application/octet-stream");
}

TEST_F(VelnaFileTest, RefusesEverythingThatIsNotAProjectFile) {
  // Besides missing names and folders, the list has bytes that are not UTF-8, climbing with "..",
  // links that lead out, and NULs. A second leading slash, plain or encoded, matters because
  // joining an absolute path to the root with std::filesystem discards the root.
  for (const char* url : {"velna-file://localhost", "velna-file://localhost/", "velna-file://localhost/sub%20dir",
                          "velna-file://localhost/missing.png", "velna-file://localhost/%FF.png",
                          "velna-file://localhost/..%2Fsecret.png", "velna-file://localhost/sub%20dir/../../secret.png",
                          "velna-file://localhost//etc/passwd", "velna-file://localhost/%2Fetc%2Fpasswd",
                          "velna-file://localhost/C:%2Fsecret.png", "velna-file://localhost/escape/secret.png",
                          "velna-file://localhost/secret-link.png", "velna-file://localhost/photo.jpg%00.txt",
                          "velna-file://localhost/sub%20dir/my%20image.png%00", "velna-file://localhost/%00"}) {
    const SchemeResponse r = get(url);
    EXPECT_EQ(r.status, 404) << url;
    EXPECT_EQ(r.headers, (Headers{{"Access-Control-Allow-Origin", "*"}})) << url;
    EXPECT_TRUE(r.body.starts_with("File not found: ")) << url;
    // "outside" is the content of the secret file, so finding it would prove a leak whatever the
    // status says.
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << url;
  }
  expect_not_found("velna-file://localhost/missing.png");
  expect_not_found("velna-file://localhost/..%2Fsecret.png");
  // A name cut at a NUL would be another file's: refused as missing.
  expect_not_found("velna-file://localhost/photo.jpg%00.txt");
}

TEST_F(VelnaFileTest, NoProjectOpenAnswersNotFound) {
  set_locked(state->root_path, std::nullopt);
  expect_not_found("velna-file://localhost/photo.jpg");
}

// The root is read at each request and not kept from an earlier one: after a switch the same URL
// yields the other project's file.
TEST_F(VelnaFileTest, FollowsTheRootOfTheMoment) {
  const fs::path other = dir.mkdir("other");
  dir.write("other/photo.jpg", "other jpg");
  set_locked(state->root_path, other.string());
  EXPECT_EQ(get("velna-file://localhost/photo.jpg").body, "other jpg");
}

// Broken escapes stay as they are, and '+' is no space. A result that is not valid UTF-8 gives no
// value at all.
TEST(PercentDecode, Rules) {
  EXPECT_EQ(percent_decode_utf8("a%2fb%2Fc"), "a/b/c");
  EXPECT_EQ(percent_decode_utf8("100%"), "100%");
  EXPECT_EQ(percent_decode_utf8("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode_utf8("a+b"), "a+b");
  EXPECT_EQ(percent_decode_utf8("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(percent_decode_utf8("%FF"), std::nullopt);
}

// A URL without a path yields "/", also when a query follows the host directly. Decoding is left
// to the later step, so "%2F" is still there.
TEST(RequestUrlPath, Parts) {
  EXPECT_EQ(request_url_path("velna-file://localhost/a%2Fb?x=1#y"), "/a%2Fb");
  EXPECT_EQ(request_url_path("velna-file://localhost"), "/");
  EXPECT_EQ(request_url_path("velna-file://localhost?q"), "/");
  EXPECT_EQ(request_url_path("/plain/path#x"), "/plain/path");
}

TEST_F(VelnaFileTest, AssetProtocolServesOnlyInsideTheProject) {
  const std::string inside = "/" + (root / "photo.jpg").string().substr(1);
  SchemeResponse r = serve_asset_file(*state, inside);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "jpg");
  EXPECT_EQ(serve_asset_file(*state, (dir / "secret.png").string()).status, 403);
  // This path begins with the root's own text, so comparing prefixes would let it through; the
  // ".." has to be resolved first.
  EXPECT_EQ(serve_asset_file(*state, (root / ".." / "secret.png").string()).status, 403);
  EXPECT_EQ(serve_asset_file(*state, (root / "secret-link.png").string()).status, 403);
  // The file exists in the project, but a relative path is refused all the same.
  EXPECT_EQ(serve_asset_file(*state, "photo.jpg").status, 403);
  EXPECT_EQ(serve_asset_file(*state, inside + "%00.txt").status, 403);
  set_locked(state->root_path, std::nullopt);
  EXPECT_EQ(serve_asset_file(*state, inside).status, 403);
}

}  // namespace
}  // namespace velna
