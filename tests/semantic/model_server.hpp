#pragma once
// A local HTTPS server of the stand-in model's files (model_server.py) with
// a download list of their real sizes and hashes, for the download tests.
// The server makes its own certificate authority; nothing leaves 127.0.0.1.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model_fixture.hpp"
#include "semantic/model_files.hpp"
#include "semantic/model_manifest.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "versions/content_hash.hpp"

namespace velna::testing {

constexpr char kTestRevision[] = "0123456789abcdef0123456789abcdef01234567";

class ModelServer {
 public:
  // Serves the stand-in model `name` ("bag_of_words"); false when it could not start.
  bool start(const std::string& name = "bag_of_words") {
    const auto source = stand_in_model_dir(name);
    for (const auto file : kModelFiles) {
      const std::string rel = file == "model.onnx" ? "onnx/model.onnx" : std::string(file);
      const std::string bytes = read_file(source / file);
      dir.write("files/" + rel, bytes);
      manifest["files"].push_back({{"path", rel}, {"saveAs", file}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}});
    }
    behave(nlohmann::json::object());
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (int fd = 3; fd < 256; ++fd) close(fd);
      const std::string script = std::string(VELNA_SOURCE_DIR) + "/tests/semantic/model_server.py";
      execl("/usr/bin/python3", "python3", script.c_str(), (dir / "files").c_str(), (dir / "certs").c_str(),
            (dir / "behaviour.json").c_str(), (dir / "requests.log").c_str(), "300", nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_server = in[1];
    std::string port;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') port += c;
    close(out[0]);
    if (port.empty()) return false;
    base = "https://127.0.0.1:" + port;
    ca = (dir / "certs/ca.pem").string();
    manifest["repository"] = "sentence-transformers/all-MiniLM-L6-v2";
    manifest["revision"] = kTestRevision;
    manifest["baseUrl"] = base;
    write_manifest();
    return true;
  }
  ~ModelServer() {
    if (to_server >= 0) close(to_server);  // the server ends when its input closes
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  // What the server does from its next request on (model_server.py's members).
  void behave(const nlohmann::json& b) const { dir.write("behaviour.json", b.dump()); }
  // The resource folder with the download list (as manifest holds it now).
  void write_manifest() const { dir.write("resources/models/" + std::string(kModelManifestName), manifest.dump()); }
  std::filesystem::path resources() const { return dir / "resources"; }
  std::string requests() const {
    std::error_code ec;
    return std::filesystem::exists(dir / "requests.log", ec) ? read_file(dir / "requests.log") : "";
  }
  void forget_requests() const { dir.write("requests.log", ""); }

  TempDir dir;
  nlohmann::json manifest = {{"files", nlohmann::json::array()}};
  std::string base, ca;
  pid_t pid = -1;
  int to_server = -1;
};

}  // namespace velna::testing
