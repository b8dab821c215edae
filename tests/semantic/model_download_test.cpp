// Downloading the model for real against a local HTTPS server: a whole
// download, a resumed one, wrong hashes, a stalling server, redirects to
// plain http, cancel and kills, then an index built and searched with it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "model_server.hpp"
#include "semantic/model_download.hpp"
#include "semantic/model_files.hpp"
#include "semantic_status.hpp"
#include "support/cli_session.hpp"
#include "support/test_home.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::ModelServer;
using testing::read_file;

// Runs the model download against one HTTPS server process shared by the whole suite, while each
// test has its own home folder. A test shapes its case by editing the server's manifest or its
// behaviour, then goes through download(), which works out the address itself, or fetch(), which
// takes settings chosen by the test. SetUp clears the behaviour and the request log and TearDown
// puts the manifest back, because changes would otherwise reach the next test. Outcomes are judged
// by the files on disk, the error text and the request log. The last two tests run velna-cli
// instead, which finds the list through VELNA_RESOURCE_DIR.
class ModelDownloadTest : public ::testing::Test {
 protected:
  static inline ModelServer* server = nullptr;
  static void SetUpTestSuite() {
    server = new ModelServer;
    ASSERT_TRUE(server->start()) << "the model server did not start";
  }
  // Deleting the server closes the pipe to its input, which ends the process, and then waits for
  // it.
  static void TearDownTestSuite() { delete server; }
  void SetUp() override {
    // pid is still -1 when the pipes or the fork failed, so the test stops before using a server
    // that is not there.
    ASSERT_NE(server->pid, -1);
    saved_manifest = server->manifest;
    server->behave(nlohmann::json::object());
    server->forget_requests();
    // Lets the download accept the authority the server made for itself. The address test below
    // shows that it is handed on for the server's own address and not for the other hosts.
    setenv("VELNA_TEST_MODEL_CA_FILE", server->ca.c_str(), 1);
    // A value left in the developer's shell would win over the list's baseUrl and send the tests
    // elsewhere.
    unsetenv("VELNA_MODEL_URL");
  }
  void TearDown() override {
    server->manifest = saved_manifest;
    // The download reads the list from disk, so restoring the member alone would leave the edited
    // list in place.
    server->write_manifest();
    unsetenv("VELNA_TEST_MODEL_CA_FILE");
  }
  // Writes the list first so that edits to server->manifest count, then reads it back through the
  // real parser. A list that does not parse is recorded as a failure and an empty manifest
  // returned, since a function with a result cannot use ASSERT.
  ModelManifest manifest() const {
    server->write_manifest();
    auto m = read_model_manifest(model_manifest_path(server->resources()));
    EXPECT_TRUE(m.ok()) << m.error();
    return m.ok() ? *m : ModelManifest{};
  }
  ModelDownloadSettings settings() const { return {server->base, server->ca, std::chrono::seconds(10), std::chrono::seconds(10)}; }
  // Calls the fetching step directly, past the choice of address. The cancel flag is local and
  // stays false, so a failure here never comes from a cancel.
  Status fetch(const ModelDownloadSettings& s) {
    const std::atomic<bool> cancel{false};
    return fetch_model_files(manifest(), s, folder, cancel, nullptr);
  }
  // No address is requested, and SetUp has cleared the environment's, so the manifest's baseUrl
  // decides.
  Result<fs::path> download(const ModelProgressFn& progress = nullptr) {
    server->write_manifest();
    return download_model(server->resources(), std::nullopt, progress);
  }
  // The installed model is the served one, every byte, or there is none.
  void expect_whole_or_none() const {
    // version.txt marks a finished model. Without it the other files may be there in part, and the
    // model must still count as absent.
    if (!fs::exists(model / "version.txt")) {
      EXPECT_FALSE(semantic_model_available());
      return;
    }
    for (const auto name : kModelFiles) {
      // The server keeps the model under onnx/, while the installed copy has it at the top level
      // as well; the check after the loop covers the installed onnx/model.onnx.
      const std::string rel = name == "model.onnx" ? "onnx/model.onnx" : std::string(name);
      EXPECT_EQ(read_file(model / name), read_file(server->dir / "files" / rel)) << name;
    }
    EXPECT_EQ(read_file(model / "onnx/model.onnx"), read_file(server->dir / "files/onnx/model.onnx"));
  }

  testing::TestHome home;
  nlohmann::json saved_manifest;
  // The folder of unfinished files is named by the revision, so this path holds only while the
  // manifest carries kTestRevision. home is declared above because both paths are built from it.
  fs::path folder = home.dir() / ".velna/model-download" / testing::kTestRevision;
  fs::path model = home.dir() / ".velna/models/all-MiniLM-L6-v2";
};

TEST_F(ModelDownloadTest, AWholeDownloadIsPlacedAndItsFolderRemoved) {
  std::vector<ModelDownloadProgress> seen;
  auto r = download([&](const ModelDownloadProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, model);
  // This has to be checked separately, since expect_whole_or_none also accepts that nothing was
  // installed.
  EXPECT_TRUE(semantic_model_available());
  expect_whole_or_none();
  EXPECT_FALSE(fs::exists(folder));
  ASSERT_FALSE(seen.empty());
  // Progress counts over all files together: the total is the same in every report and the bytes
  // never fall. A count kept per file would drop at the start of the second file and fail the
  // comparison below.
  const auto total = manifest().total_size();
  EXPECT_EQ(seen.back().bytes, total);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].total, total);
    if (i > 0) {
      EXPECT_GE(seen[i].bytes, seen[i - 1].bytes);
    }
  }
}

TEST_F(ModelDownloadTest, AFileCutMidwayIsResumedFromWhatCame) {
  server->behave({{"cut", {{"onnx/model.onnx", 500000}}}});
  auto first = download();
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().starts_with("could not reach 127.0.0.1: ")) << first.error();
  // The bytes that arrived stay under the .part name. They are numbers 0 to 499999, so the next
  // request has to begin at byte 500000.
  EXPECT_EQ(fs::file_size(folder / "model.onnx.part"), 500000u);
  EXPECT_FALSE(fs::exists(model / "version.txt"));

  auto second = download();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE(server->requests().find("onnx/model.onnx bytes=500000-"), std::string::npos) << server->requests();
  expect_whole_or_none();
  EXPECT_TRUE(semantic_model_available());
}

TEST_F(ModelDownloadTest, WhatCameBeforeIsCheckedAgainAndReplacedWhenWrong) {
  // A server that ignores the range sends the whole file; a part longer
  // than the file, or a finished file with other bytes, is fetched again.
  fs::create_directories(folder);
  // With the range ignored the answer starts at byte 0. Appending it to these 1000 bytes would
  // give a file 1000 bytes too long, so the part has to be dropped.
  testing::write_file(folder / "model.onnx.part", std::string(1000, 'x'));
  // The length equals that of the real config.json, so a check of the size would pass and only the
  // hash tells them apart.
  testing::write_file(folder / "config.json", std::string(fs::file_size(server->dir / "files/config.json"), 'y'));
  // A part past the end of the file leaves no range to ask for, so resuming is impossible.
  testing::write_file(folder / "tokenizer.json.part", std::string(5'000'000, 'z'));
  server->behave({{"ignore_range", true}});
  auto r = download();
  ASSERT_TRUE(r.ok()) << r.error();
  expect_whole_or_none();
  EXPECT_TRUE(semantic_model_available());
}

TEST_F(ModelDownloadTest, AFileThatDoesNotMatchItsChecksumIsDeletedAndNothingInstalled) {
  struct Case {
    const char* what;
    // The list follows the order of kModelFiles, in which start() added the entries: 0 is
    // model.onnx, 1 tokenizer.json and 2 config.json.
    size_t file;  // index in the list
    std::function<void(nlohmann::json&)> change;
    std::string name;
  };
  // The served bytes stay right and the list is made wrong. The two size cases are off by a single
  // byte and keep the correct hash, so the size has to be compared too.
  const Case cases[] = {
      {"another hash", 2, [](nlohmann::json& f) { f["sha256"] = std::string(64, '0'); }, "config.json"},
      {"a smaller size", 1, [](nlohmann::json& f) { f["size"] = f["size"].get<int>() - 1; }, "tokenizer.json"},
      {"a larger size", 0, [](nlohmann::json& f) { f["size"] = f["size"].get<int>() + 1; }, "model.onnx"},
  };
  for (const Case& c : cases) {
    // Each round starts from the good list, so exactly one entry is wrong and the error must name
    // that file.
    server->manifest = saved_manifest;
    c.change(server->manifest["files"][c.file]);
    auto r = download();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), "The downloaded model file " + c.name + " did not match its checksum; nothing was installed")
        << c.what;
    // Neither the finished name nor the part may stay, or a later try would start from bytes
    // already known to be wrong.
    EXPECT_FALSE(fs::exists(folder / c.name)) << c.what;
    EXPECT_FALSE(fs::exists(folder / (c.name + ".part"))) << c.what;
    EXPECT_FALSE(fs::exists(model / "version.txt")) << c.what;
    EXPECT_FALSE(semantic_model_available()) << c.what;
  }
}

TEST_F(ModelDownloadTest, NetworkFailuresNameTheHostAndTheCause) {
  struct Case {
    const char* what;
    nlohmann::json behaviour;
    std::function<void(ModelDownloadSettings&)> change;
    std::string expected;  // the error's beginning
  };
  // An empty change keeps the normal settings. Clearing ca_file leaves only the system's
  // authorities, which do not know the server's own. The last redirect stays on the same https
  // host and is followed, so its failure is the 404, reported under the path in the list and not
  // the redirected one.
  const Case cases[] = {
      {"a redirect to plain http", {{"redirect", {{"onnx/model.onnx", "http://127.0.0.1:9/x"}}}}, nullptr,
       "could not reach 127.0.0.1: it redirected to an address that is not https, which was refused"},
      {"a server that stalls", {{"stall", {{"onnx/model.onnx", 1000}}}},
       [](ModelDownloadSettings& s) { s.stall_timeout = std::chrono::seconds(2); },
       "could not reach 127.0.0.1: no data came for 2 seconds"},
      {"a certificate the system does not trust", nlohmann::json::object(),
       [](ModelDownloadSettings& s) { s.ca_file.clear(); },
       "could not reach 127.0.0.1: its certificate could not be verified ("},
      {"nothing listening", nlohmann::json::object(),
       [](ModelDownloadSettings& s) { s.base_url = "https://127.0.0.1:9"; },
       "could not reach 127.0.0.1: the connection was refused or the network is down ("},
      {"a file the server lacks", {{"redirect", {{"onnx/model.onnx", "/x/y/resolve/r/missing"}}}}, nullptr,
       "could not download onnx/model.onnx from 127.0.0.1: the server answered 404 Not Found"},
  };
  for (const Case& c : cases) {
    // The whole behaviour is replaced, so a redirect or stall from the case before does not
    // linger.
    server->behave(c.behaviour);
    ModelDownloadSettings s = settings();
    if (c.change) c.change(s);
    auto st = fetch(s);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_TRUE(st.error().starts_with(c.expected)) << c.what << ": " << st.error();
    // Only the finished name is ruled out, since an interrupted transfer may leave its .part for a
    // later resume.
    EXPECT_FALSE(fs::exists(folder / "model.onnx")) << c.what;
  }
}

TEST_F(ModelDownloadTest, TheProxyVariablesAreHonoured) {
  // A proxy that is not there stops the download, unless the address is
  // one no_proxy names.
  struct Case {
    const char* no_proxy;
    bool reaches;
  };
  // The failing case comes first because it expects an empty request log, which a successful
  // download before it would have filled.
  const Case cases[] = {{"", false}, {"127.0.0.1", true}};
  for (const Case& c : cases) {
    setenv("https_proxy", "http://127.0.0.1:9", 1);
    setenv("no_proxy", c.no_proxy, 1);
    auto st = fetch(settings());
    // Cleared before the checks, so that neither the next round nor a later test goes through the
    // missing proxy.
    unsetenv("https_proxy");
    unsetenv("no_proxy");
    EXPECT_EQ(st.ok(), c.reaches) << c.no_proxy << ": " << (st.ok() ? "" : st.error());
    if (!c.reaches) {
      EXPECT_TRUE(st.error().starts_with("could not reach 127.0.0.1: the connection was refused or the network is down ("))
          << st.error();
      EXPECT_NE(st.error().find("port 9"), std::string::npos) << st.error();
      EXPECT_EQ(server->requests(), "");
    }
  }
}

TEST_F(ModelDownloadTest, NotEnoughDiskSpaceIsToldBeforeAnyRequest) {
  // 2^56 bytes is about 72 petabytes, more than a test machine has free, yet small enough that
  // adding the other sizes does not overflow 64 bits.
  server->manifest["files"][0]["size"] = std::uint64_t{1} << 56;
  auto st = fetch(settings());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().starts_with("Not enough free disk space for the model: ")) << st.error();
  EXPECT_NE(st.error().find(" MB needed in " + folder.string() + ", "), std::string::npos) << st.error();
  EXPECT_EQ(server->requests(), "");
}

TEST_F(ModelDownloadTest, ACancelKeepsWhatCameAndTheNextTryGoesOn) {
  // Slows the server so that the cancel lands while the model is still coming in.
  server->behave({{"rate", 400000}});
  auto& state = model_download_state();
  // The flag is set from inside the progress call once bytes have come. The test never clears it,
  // so the second download succeeding also shows that a new one starts with the flag down.
  auto r = download([&](const ModelDownloadProgress& p) {
    if (p.bytes > 0) state.cancel = true;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kModelDownloadCancelled);
  EXPECT_FALSE(fs::exists(model / "version.txt"));
  // Measured after the download has returned, because more bytes may have been written between the
  // progress report and the stop.
  const auto kept = fs::file_size(folder / "model.onnx.part");
  EXPECT_GT(kept, 0u);

  server->behave(nlohmann::json::object());
  // Empties the log so that the range found below can only come from the second try. If 120000
  // bytes were kept, it must read bytes=120000-.
  server->forget_requests();
  auto again = download();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(server->requests().find("onnx/model.onnx bytes=" + std::to_string(kept) + "-"), std::string::npos)
      << server->requests();
  expect_whole_or_none();
}

TEST_F(ModelDownloadTest, TheAddressComesFromTheRequestTheEnvironmentOrTheList) {
  const ModelManifest m = manifest();
  struct Case {
    std::optional<std::string> requested;
    const char* env;
    std::string base;  // or the error
    bool with_ca;
  };
  const Case cases[] = {
      {std::nullopt, nullptr, server->base, true},
      {std::nullopt, "https://mirror.example.org/hf", "https://mirror.example.org/hf", false},
      {"https://other.example.org", "https://mirror.example.org", "https://other.example.org", false},
      {std::string(""), nullptr, server->base, true},
      {"http://127.0.0.1:9", nullptr, "The model address must be an https URL: http://127.0.0.1:9", false},
      {std::nullopt, "ftp://x", "The model address must be an https URL: ftp://x", false},
      {"https://127.0.0.1.example.org", nullptr, "https://127.0.0.1.example.org", false},
  };
  for (const Case& c : cases) {
    if (c.env) setenv("VELNA_MODEL_URL", c.env, 1);
    else unsetenv("VELNA_MODEL_URL");
    auto s = model_download_settings(m, c.requested);
    // base holds the address on success and the whole error text otherwise, so one comparison
    // serves both.
    EXPECT_EQ(s.ok() ? s->base_url : s.error(), c.base);
    if (s.ok()) {
      EXPECT_EQ(s->ca_file, c.with_ca ? server->ca : "") << c.base;
    }
  }
  unsetenv("VELNA_MODEL_URL");
}

TEST_F(ModelDownloadTest, TheShippedListAndBrokenOnes) {
  // Reads the list in the source tree and not the test server's, so an edit to the shipped file is
  // checked here.
  auto shipped = read_model_manifest(model_manifest_path(fs::path(VELNA_SOURCE_DIR) / "resources"));
  ASSERT_TRUE(shipped.ok()) << shipped.error();
  EXPECT_EQ(shipped->base_url, "https://huggingface.co");
  EXPECT_EQ(shipped->files.size(), 5u);
  EXPECT_EQ(model_file_url(shipped->base_url, *shipped, shipped->files[0]),
            "https://huggingface.co/sentence-transformers/all-MiniLM-L6-v2/resolve/" + shipped->revision +
                "/onnx/model.onnx");

  // Each change breaks one rule of an otherwise good list. For example, entry 1 is tokenizer.json,
  // so saving it as model.onnx names that file twice, and erasing entry 4 leaves four of the five.
  const std::pair<std::function<void(nlohmann::json&)>, std::string> cases[] = {
      {[](nlohmann::json& m) { m["files"][0]["path"] = "../escape"; }, "is not a plain relative path"},
      {[](nlohmann::json& m) { m["files"][0]["saveAs"] = "../../.bashrc"; }, "is not a model file name"},
      {[](nlohmann::json& m) { m["files"][1]["saveAs"] = "model.onnx"; }, "model.onnx is named twice"},
      {[](nlohmann::json& m) { m["files"].erase(4); }, "it does not name all five model files"},
      {[](nlohmann::json& m) { m["files"][2]["sha256"] = "abc"; }, "has no usable size or sha256"},
      {[](nlohmann::json& m) { m["revision"] = "main/../x"; }, "\"revision\" is not a plain name"},
      {[](nlohmann::json& m) { m["baseUrl"] = "http://huggingface.co"; }, "\"baseUrl\" is not an https address"},
      {[](nlohmann::json& m) { m.erase("repository"); }, "\"repository\" is missing"},
  };
  for (const auto& [change, why] : cases) {
    server->manifest = saved_manifest;
    change(server->manifest);
    server->write_manifest();
    // Read directly, since manifest() would count the expected error as a failure.
    auto m = read_model_manifest(model_manifest_path(server->resources()));
    ASSERT_FALSE(m.ok()) << why;
    // The end of the expected text is cut from the message itself, so this pins down only its
    // beginning with the path; the reason is checked next.
    EXPECT_EQ(m.error(), "The model download list " + model_manifest_path(server->resources()).string() +
                             " is not usable: " + m.error().substr(m.error().find(": ") + 2));
    EXPECT_NE(m.error().find(why), std::string::npos) << m.error();
  }
}

// Starts `velna-cli download_model` with the test's home; its process id.
pid_t start_download(const fs::path& home) {
  // The child inherits the resource folder and the test authority from the environment, while HOME
  // changes in the child alone. If the program cannot be started, _exit ends the copy with 127
  // without running the test program's own exit handlers.
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    setenv("HOME", home.c_str(), 1);
    const std::string cli = std::string(VELNA_BINARY_DIR) + "/velna-cli";
    execl(cli.c_str(), cli.c_str(), "download_model", nullptr);
    _exit(127);
  }
  return pid;
}

TEST_F(ModelDownloadTest, AKillAtAnyMomentLeavesNoModelOrAWholeOne) {
  setenv("VELNA_RESOURCE_DIR", server->resources().c_str(), 1);
  server->write_manifest();
  // The moments a kill lands at: the first bytes of the model, half of it,
  // the model folder made (the placing under way), its first file placed.
  const std::function<bool()> moments[] = {
      [&] { return fs::exists(folder / "model.onnx.part") && fs::file_size(folder / "model.onnx.part") > 0; },
      [&] { return fs::exists(folder / "model.onnx.part") && fs::file_size(folder / "model.onnx.part") > 700000; },
      [&] { return fs::exists(model); },
      [&] { return fs::exists(model / "model.onnx"); },
  };
  // Slowed so that the polling, once a millisecond, can catch each moment before the download is
  // over.
  server->behave({{"rate", 3'000'000}});
  for (size_t i = 0; i < std::size(moments); ++i) {
    const pid_t pid = start_download(home.dir().path());
    int status = 0;
    // Waits for the moment, or for the end of the download when it passed.
    while (!moments[i]() && waitpid(pid, &status, WNOHANG) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kill(pid, SIGKILL);
    // A kill does not take effect at once; waiting makes sure the process is gone before its files
    // are inspected.
    waitpid(pid, &status, 0);
    expect_whole_or_none();
    // The next run finishes from whatever was left.
    const pid_t again = start_download(home.dir().path());
    waitpid(again, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "moment " << i;
    expect_whole_or_none();
    EXPECT_TRUE(semantic_model_available()) << "moment " << i;
    // With a model in place the next download would be answered without fetching, and its moment
    // would never come.
    fs::remove_all(home.dir() / ".velna");
  }
  unsetenv("VELNA_RESOURCE_DIR");
}

TEST_F(ModelDownloadTest, DownloadedThroughTheCommandThenIndexedAndSearched) {
  setenv("VELNA_RESOURCE_DIR", server->resources().c_str(), 1);
  server->write_manifest();
  testing::TempDir project;
  project.write("pets.md", "# Pets\nthe cat and the dog are pets\n");
  project.write("space.md", "# Space\nrockets orbit the moon and stars\n");
  testing::CliSession cli(home.dir().str());
  // Asked before any download, so a model found here would mean the home is not fresh.
  EXPECT_EQ(cli.ok("get_model_download_status"), R"({"available":false,"downloading":false,"bytes":0,"total":0})");
  EXPECT_EQ(cli.ok("download_model"), testing::json_string(model.string()));
  bool progressed = false;
  // Progress reaches the session as events, separate from the command's answer.
  for (const auto& e : cli.events()) progressed |= e.find("\"event\":\"model-download-progress\"") != std::string::npos;
  EXPECT_TRUE(progressed);
  EXPECT_NE(cli.ok("get_model_download_status").find(R"("available":true,"downloading":false)"), std::string::npos);
  EXPECT_EQ(cli.ok("set_root_path", testing::path_arg(project.str())), "null");
  EXPECT_EQ(cli.ok("rebuild_semantic_index"), "null");
  EXPECT_EQ(testing::wait_until_settled(cli)["status"], "Idle");
  const auto found = nlohmann::json::parse(cli.ok("semantic_search", R"({"query":"rockets moon","maxResults":1})"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["file_path"], "space.md");
  // Asked again, the model in place is answered with no request.
  server->forget_requests();
  // Nothing listens on port 9, so success shows that the address is not even tried once a model is
  // installed.
  EXPECT_EQ(cli.ok("download_model", R"({"baseUrl":"https://127.0.0.1:9"})"), testing::json_string(model.string()));
  EXPECT_EQ(server->requests(), "");
  EXPECT_EQ(cli.finish(), 0) << cli.stderr_text();
  unsetenv("VELNA_RESOURCE_DIR");
}

}  // namespace
}  // namespace velna
