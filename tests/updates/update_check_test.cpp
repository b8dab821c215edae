// The update check: the manifest's rules, then the whole exchange against a
// real HTTPS server on 127.0.0.1 with a test CA made at run time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "updates/update_check.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Puts success and failure into one string, so that a single comparison covers every member of a
// reply, their order and the nulls, or the exact error message.
std::string reply_text(const Result<UpdateCheckResult>& r) {
  return r.ok() ? json::to_compact(*r) : "error: " + r.error();
}

// The end of an expected reply, with its closing brace. It repeats the notes that manifest()
// writes, so the two have to change together.
constexpr char kNotesTail[] = R"("release_notes":"Fixes.","release_notes_url":"https://example.org/notes"})";

// `downloads` is pasted in as raw JSON, which lets a test pass repeated keys or a wrong shape. The
// doubled braces are fmt's escape for literal ones.
std::string manifest(std::string_view version, std::string_view downloads = R"({"linux-x86_64":{"url":"https://example.org/v.deb","size":42}})") {
  return fmt::format(R"({{"version":"{}","published_at":"2026-12-01T00:00:00Z","downloads":{},)"
                     R"("release_notes":"Fixes.","release_notes_url":"https://example.org/notes"}})",
                     version, downloads);
}

TEST(UpdateManifest, VersionsDecideWhetherAnUpdateIsAvailable) {
  // The running version is 1.0.5. A pre-release ranks below its own release, so 1.0.6-beta.1 is
  // newer than 1.0.5 while 1.0.5-rc.1 is older. Semver precedence ignores build metadata, but here
  // 1.0.5+build.2 counts as newer than plain 1.0.5.
  const std::pair<const char*, bool> cases[] = {
      {"1.0.5", false}, {"1.0.6", true},          {"2.0.0", true},          {"1.0.4", false},
      {"1.0.6-beta.1", true}, {"1.0.5-rc.1", false}, {"1.0.5+build.2", true},
  };
  for (const auto& [version, available] : cases) {
    auto r = evaluate_update_manifest(manifest(version), "linux-x86_64");
    // The checks below dereference r, so an error has to end the test here; a mere mismatch lets
    // the remaining versions run.
    ASSERT_TRUE(r.ok()) << version << ": " << r.error();
    EXPECT_EQ(r->update_available, available) << version;
    EXPECT_EQ(r->latest_version, version);
    // The download is looked up whether or not an update is available.
    EXPECT_EQ(r->download_url, "https://example.org/v.deb") << version;
  }
}

TEST(UpdateManifest, RepliesAndErrors) {
  const std::string p = "linux-x86_64";
  // Each pair is a manifest and the whole reply to it. An update can be available with no download
  // for this platform: update_available is then still true, and the url and size are null.
  const std::pair<std::string, std::string> cases[] = {
      {manifest("1.0.6"),
       R"({"update_available":true,"current_version":"1.0.5","latest_version":"1.0.6",)"
       R"("download_url":"https://example.org/v.deb","download_size":42,)" + std::string(kNotesTail)},
      // Only the optional members left out; extra members anywhere ignored.
      {R"( {"extra":[1],"version":"1.0.6","published_at":"x","downloads":{"linux-x86_64":{"url":"https://e/v","more":{}}}} )",
       R"({"update_available":true,"current_version":"1.0.5","latest_version":"1.0.6",)"
       R"("download_url":"https://e/v","download_size":null,"release_notes":null,"release_notes_url":null})"},
      {manifest("1.0.6", R"({"windows-x86_64":{"url":"https://e/w","size":1}})"),
       R"({"update_available":true,"current_version":"1.0.5","latest_version":"1.0.6",)"
       R"("download_url":null,"download_size":null,)" + std::string(kNotesTail)},
      // A repeated platform key: the later entry wins.
      {manifest("1.0.6", R"({"linux-x86_64":{"url":"https://e/a"},"linux-x86_64":{"url":"https://e/b","size":null}})"),
       R"({"update_available":true,"current_version":"1.0.5","latest_version":"1.0.6",)"
       R"("download_url":"https://e/b","download_size":null,)" + std::string(kNotesTail)},
      // A download that is not https is no download.
      {manifest("1.0.6", R"({"linux-x86_64":{"url":"http://e/v.deb","size":5}})"),
       R"({"update_available":true,"current_version":"1.0.5","latest_version":"1.0.6",)"
       R"("download_url":null,"download_size":null,)" + std::string(kNotesTail)},
      {manifest("v1.0.6"), "error: Invalid latest version: unexpected character 'v' while parsing major version number"},
      {manifest("1.0"), "error: Invalid latest version: unexpected end of input while parsing minor version number"},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(reply_text(evaluate_update_manifest(body, p)), expected) << body;
  }
}

TEST(UpdateManifest, InvalidManifests) {
  // A repeated "version" is refused here, although a repeated platform key inside "downloads" is
  // accepted above. The size 18446744073709551616 is 2^64, one more than an unsigned 64-bit number
  // holds.
  const std::string invalid[] = {
      "",
      "not json",
      manifest("1.0.6") + " trailing",
      R"({"version":"1.0.6","downloads":{}})",                                   // no published_at
      R"({"version":"1.0.6","published_at":"x"})",                               // no downloads
      R"({"published_at":"x","downloads":{}})",                                  // no version
      R"({"version":106,"published_at":"x","downloads":{}})",
      R"({"version":"1.0.6","published_at":"x","downloads":[]})",
      R"({"version":"1.0.6","published_at":"x","downloads":{"linux-x86_64":{"size":1}}})",
      R"({"version":"1.0.6","published_at":"x","downloads":{"linux-x86_64":{"url":"https://e","size":-1}}})",
      R"({"version":"1.0.6","published_at":"x","downloads":{"linux-x86_64":{"url":"https://e","size":1.5}}})",
      R"({"version":"1.0.6","published_at":"x","downloads":{"linux-x86_64":{"url":"https://e","size":18446744073709551616}}})",
      R"({"version":"1.0.6","version":"1.0.7","published_at":"x","downloads":{}})",
      R"({"version":"1.0.6","published_at":"x","downloads":{},"release_notes":7})",
      R"([])",
  };
  for (const std::string& body : invalid) {
    // Broken JSON and JSON of the wrong shape give the same message, so the reply does not tell
    // which member was at fault.
    EXPECT_EQ(reply_text(evaluate_update_manifest(body, "linux-x86_64")),
              "error: Invalid update manifest: error decoding response body")
        << body;
  }
  // The largest size that fits, 2^64 - 1, is still accepted; this and the 2^64 case above pin the
  // limit from both sides.
  EXPECT_TRUE(evaluate_update_manifest(
                  R"({"version":"1.0.6","published_at":"x","downloads":{"linux-x86_64":{"url":"https://e","size":18446744073709551615}}})",
                  "linux-x86_64")
                  .ok());
}

TEST(UpdateStatusText, StandardReasonPhrases) {
  EXPECT_EQ(http_status_text(304), "304 Not Modified");
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  // A code with no standard phrase still gets a text after the number, so a message built from it
  // never ends in a bare code.
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

// ------------------------------------------------------------------ against a real server

constexpr int kServerLifetimeSeconds = 90;

// Runs a command, quietly; true when it succeeded.
bool run_quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// One server process serves all the tests of this suite. Its state is static because gtest makes a
// new fixture object for each test, while making the certificates and starting the server happens
// once.
class UpdateServer : public ::testing::Test {
 protected:
  static inline TempDir* dir = nullptr;
  // -1 means not started. The teardown looks at this and at server_stdin, so a setup that stopped
  // halfway is still cleaned up.
  static inline pid_t server = -1;
  // The write end of the server's standard input, kept open as long as the suite runs; closing it
  // is how the teardown tells the server to end.
  static inline int server_stdin = -1;
  static inline std::string base;  // https://127.0.0.1:PORT
  static inline std::string ca;

  static void SetUpTestSuite() {
    dir = new TempDir();
    const std::string d = dir->str();
    ca = d + "/ca.pem";
    dir->write("server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    // Each step needs the files of the one before: a self-signed CA, then the server's key and
    // request, then the certificate the CA signs from that request. -nodes leaves the keys without
    // a passphrase, so openssl never stops to ask for one.
    const bool made =
        run_quiet("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                  " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Velna Test CA'") &&
        run_quiet("cd " + d + " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                  " -keyout server.key -out server.csr -subj '/CN=127.0.0.1'") &&
        run_quiet("cd " + d + " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                  " -out server.pem -days 2 -extfile server.ext");
    ASSERT_TRUE(made) << "openssl could not make the test certificates";

    const std::string ok = manifest("1.0.6");
    // Paths mapped to the answers the server gives. The /chain/N and /missing paths used below are
    // deliberately not in this table. The body of /huge is 2 << 20, or 2,097,152, spaces.
    json::Value routes = {
        {"/latest.json", {{"status", 200}, {"body", ok}}},
        {"/accepted.json", {{"status", 203}, {"body", ok}}},
        {"/broken.json", {{"status", 200}, {"body", "{\"version\":\"1.0.6\""}}},
        {"/no-published-at.json", {{"status", 200}, {"body", R"({"version":"1.0.6","downloads":{}})"}}},
        {"/bad-version.json", {{"status", 200}, {"body", manifest("v2")}}},
        {"/not-modified", {{"status", 304}, {"body", ""}}},
        {"/error", {{"status", 500}, {"body", "oops"}}},
        {"/to-http", {{"status", 302}, {"body", ""}, {"headers", {{"Location", "http://127.0.0.1:9/latest.json"}}}}},
        {"/huge", {{"status", 200}, {"body", std::string(2 << 20, ' ')}}},
        {"/hang", {{"hang", true}}},
    };
    dir->write("routes.json", routes.dump());

    // `in` becomes the server's standard input and `out` its standard output, over which it
    // reports its port.
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    server = fork();
    if (server == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // Drops every inherited descriptor, the original pipe ends among them. If the child kept its
      // copy of in[1], it would hold its own standard input open and never see it end when the
      // parent closes its side.
      for (int fd = 3; fd < 256; ++fd) close(fd);
      const std::string script = std::string(VELNA_SOURCE_DIR) + "/tests/updates/https_server.py";
      const std::string cert = d + "/server.pem", key = d + "/server.key", r = d + "/routes.json";
      const std::string life = std::to_string(kServerLifetimeSeconds);
      execl("/usr/bin/python3", "python3", script.c_str(), cert.c_str(), key.c_str(), r.c_str(), life.c_str(),
            nullptr);
      // Reached only when execl failed. _exit skips the exit handlers and buffers copied from the
      // test process; the parent then reads no port and reports that the server did not start.
      _exit(127);
    }
    // The parent gives up the child's ends. With out[1] still open here, the read below would wait
    // forever if the child died before printing its port.
    close(in[0]);
    close(out[1]);
    server_stdin = in[1];
    // The port is the first line the server prints, read byte by byte. End of file also ends the
    // loop, which leaves the port empty and fails the check below.
    std::string port;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') port += c;
    close(out[0]);
    ASSERT_FALSE(port.empty()) << "the test server did not start";
    base = "https://127.0.0.1:" + port;
  }

  static void TearDownTestSuite() {
    if (server_stdin >= 0) close(server_stdin);  // the server ends by itself
    // This must come after the close above: waiting first would block until the server stopped for
    // some other reason. The test for a positive pid matters because waitpid(-1) would wait for
    // any child at all.
    if (server > 0) waitpid(server, nullptr, 0);
    delete dir;
  }

  // Asks the test server for `path`, trusting the test CA. The generous default timeout keeps a
  // slow machine from failing the tests; the one about timeouts passes its own.
  static Result<UpdateCheckResult> check(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return check_for_updates(UpdateCheckSettings{base + path, ca, timeout});
  }
};

TEST_F(UpdateServer, AnswersAndErrorsOfTheExchange) {
  const std::string available =
      R"({"update_available":true,"current_version":"1.0.5","latest_version":"1.0.6",)"
      R"("download_url":"https://example.org/v.deb","download_size":42,)" + std::string(kNotesTail);
  // The URL in the message is the one first asked for, not the redirect's target: /to-http is
  // reported under its own https address.
  const auto request_failed = [](const std::string& what, const std::string& path) {
    return "error: Failed to check for updates: " + what + " for url (" + base + path + ")";
  };
  // Ten redirects are followed and the eleventh is refused. A status that is not a success is
  // reported by its text without a URL, whereas an exchange that breaks off names the URL.
  const std::pair<std::string, std::string> cases[] = {
      {"/latest.json", available},
      {"/accepted.json", available},
      {"/chain/10", available},  // ten redirects are followed
      {"/broken.json", "error: Invalid update manifest: error decoding response body"},
      {"/no-published-at.json", "error: Invalid update manifest: error decoding response body"},
      {"/huge", "error: Invalid update manifest: error decoding response body"},
      {"/bad-version.json", "error: Invalid latest version: unexpected character 'v' while parsing major version number"},
      {"/not-modified", "error: Update server returned 304 Not Modified"},
      {"/error", "error: Update server returned 500 Internal Server Error"},
      {"/missing", "error: Update server returned 404 Not Found"},
      {"/chain/11", request_failed("error following redirect", "/chain/11")},
      {"/to-http", request_failed("error following redirect", "/to-http")},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(reply_text(check(path)), expected) << path;
}

TEST_F(UpdateServer, TheCertificateIsVerified) {
  // Without the test CA the server's certificate is refused.
  const std::string url = base + "/latest.json";
  // The certificate's refusal shows only as the general sending error, the same wording a timeout
  // gets, so the reply alone does not tell the two apart.
  EXPECT_EQ(reply_text(check_for_updates(UpdateCheckSettings{url, "", std::chrono::seconds(10)})),
            "error: Failed to check for updates: error sending request for url (" + url + ")");
  // Plain http is never spoken, not even to the endpoint itself.
  const std::string plain = "http://127.0.0.1:9/latest.json";
  EXPECT_EQ(reply_text(check_for_updates(UpdateCheckSettings{plain, ca, std::chrono::seconds(10)})),
            "error: Failed to check for updates: error sending request for url (" + plain + ")");
}

TEST_F(UpdateServer, AServerThatNeverAnswersTimesOut) {
  // /hang never answers, so the 800 ms given here decide how long this test takes, in place of the
  // default ten seconds.
  EXPECT_EQ(reply_text(check("/hang", std::chrono::milliseconds(800))),
            "error: Failed to check for updates: error sending request for url (" + base + "/hang)");
}

TEST_F(UpdateServer, EndToEndThroughTheCommand) {
  TempDir home;
  struct EnvCase {
    std::string endpoint;
    std::string expected_reply;  // the whole reply line
  };
  // kNotesTail closes the inner object; the last brace closes the {"ok": ...} that the command
  // wraps around a result.
  const std::string available =
      R"({"ok":{"update_available":true,"current_version":"1.0.5","latest_version":"1.0.6",)"
      R"("download_url":"https://example.org/v.deb","download_size":42,)" + std::string(kNotesTail) + "}";
  const EnvCase cases[] = {
      {base + "/latest.json", available},
      {base + "/error", R"({"error":"Update server returned 500 Internal Server Error"})"},
      // The test settings are honoured only for https on 127.0.0.1; this build
      // names no update service, so anything else is no update service.
      {"https://example.org/latest.json", R"({"error":"Updates are not configured for this build"})"},
      {"http://127.0.0.1:9/latest.json", R"({"error":"Updates are not configured for this build"})"},
      {"https://127.0.0.1.example.org/latest.json", R"({"error":"Updates are not configured for this build"})"},
  };
  for (const EnvCase& c : cases) {
    // Set before the session starts, because a process gets its copy of the environment when it is
    // started. The final 1 overwrites the value left by the previous case.
    setenv("VELNA_TEST_UPDATE_ENDPOINT", c.endpoint.c_str(), 1);
    setenv("VELNA_TEST_UPDATE_CA_FILE", ca.c_str(), 1);
    testing::CliSession cli(home.str());
    // Whatever payload comes along is ignored.
    EXPECT_EQ(cli.send_line(R"({"command":"check_for_updates","args":{"x":1}})"), c.expected_reply) << c.endpoint;
    // An error reply is still an answered command, so the session ends with 0 in the failing cases
    // as well.
    EXPECT_EQ(cli.finish(), 0) << c.endpoint << "\n" << cli.stderr_text();
  }
  // Later tests in this process would otherwise inherit the settings. The loop uses only EXPECT
  // checks, so a mismatch does not skip this.
  unsetenv("VELNA_TEST_UPDATE_ENDPOINT");
  unsetenv("VELNA_TEST_UPDATE_CA_FILE");
}

}  // namespace
}  // namespace velna
