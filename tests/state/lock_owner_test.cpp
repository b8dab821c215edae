// Locks whose owner has ended: a lock folder this program makes names its
// process, and a lock whose process is known to be gone is taken over at
// once; every other lock (the connector's, one with a damaged or foreign
// owner, one of a process still running) is waited for as the protocol says.
#include "state/lock_owner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "platform/process_identity.hpp"
#include "state/atomic_store.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

ProcessIdentity me() {
  auto identity = this_process_identity();
  EXPECT_TRUE(identity);
  return identity.value_or(ProcessIdentity{});
}

std::string owner_text(const ProcessIdentity& p) {
  return fmt::format("1 {} {} {} {}", p.boot_id, p.pid_namespace, p.pid, p.start_ticks);
}

// A child that takes F's lock the way every command does, reports it through
// a pipe and then waits to be killed, or ends at once without releasing it.
struct LockHolder {
  pid_t pid = -1;
  LockHolder(const ProjectDir& dir, const std::string& rel, bool wait_to_be_killed) {
    int taken[2];
    if (::pipe(taken) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(taken[0]);
      auto guard = acquire_file_lock(dir, rel, WriteMode::Quick);
      if (!guard || ::write(taken[1], "t", 1) != 1) ::_exit(2);
      if (wait_to_be_killed) ::pause();
      ::_exit(0);  // the guard never goes away: the lock stays
    }
    ::close(taken[1]);
    char byte = 0;
    EXPECT_EQ(::read(taken[0], &byte, 1), 1);
    ::close(taken[0]);
  }
  // Killed, and (unless `leave_unreaped`) reaped; a killed child not reaped
  // yet has ended all the same.
  void end(bool leave_unreaped) {
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | (leave_unreaped ? WNOWAIT : 0));
  }
  ~LockHolder() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

enum class Owner {
  EndedChild,    // a child that took the lock and exited
  KilledChild,   // killed while holding it, not reaped yet
  LiveChild,     // still holds it
  Connector,     // a plain folder without an owner
  LockFile,      // a file at the lock path
  Written,       // an owner text written by the test (below)
};

struct Case {
  const char* name;
  Owner owner;
  std::string text;  // for Owner::Written; "{me}" parts filled in
  bool taken_at_once;
};

std::vector<Case> cases() {
  const ProcessIdentity p = me();
  ProcessIdentity reused = p;
  reused.start_ticks += 1;  // this pid, but a process that started at another time
  ProcessIdentity other_boot = p;
  other_boot.boot_id = p.boot_id == "0000000000000000" ? "0000000000000001" : "0000000000000000";
  ProcessIdentity other_namespace = p;
  other_namespace.pid_namespace += 1;
  ProcessIdentity nobody = p;
  nobody.pid = 0;
  return {
      {"an owner that exited", Owner::EndedChild, "", true},
      {"an owner killed and not yet reaped", Owner::KilledChild, "", true},
      {"an owner still running", Owner::LiveChild, "", false},
      {"the connector's lock, no owner", Owner::Connector, "", false},
      {"a file at the lock path", Owner::LockFile, "", false},
      {"this process's id, started at another time", Owner::Written, owner_text(reused), true},
      {"this process itself", Owner::Written, owner_text(p), false},
      {"an owner of another boot", Owner::Written, owner_text(other_boot), false},
      {"an owner of another pid namespace", Owner::Written, owner_text(other_namespace), false},
      {"pid 0", Owner::Written, owner_text(nobody), false},
      {"another form", Owner::Written, "2" + owner_text(reused).substr(1), false},
      {"text after the owner", Owner::Written, owner_text(reused) + " x", false},
      {"a negative pid", Owner::Written, fmt::format("1 {} {} -{} 1", p.boot_id, p.pid_namespace, p.pid), false},
      {"a boot id with capitals", Owner::Written, fmt::format("1 ABCDEF0123456789 {} {} 1", p.pid_namespace, p.pid), false},
      {"garbage", Owner::Written, "\x01\x02 nobody", false},
      {"empty", Owner::Written, "", false},
  };
}

TEST(LockOwner, OnlyALockWhoseOwnerIsKnownToHaveEndedIsTakenOverAtOnce) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir project;
    const fs::path file = project.write(".velna_proposals.json", "{}");
    const fs::path lock = lock_path_for(file);
    auto dir = open_project_dir(project.path());
    ASSERT_TRUE(dir.ok());
    std::optional<LockHolder> holder;
    switch (c.owner) {
      case Owner::EndedChild: holder.emplace(*dir, ".velna_proposals.json", false); holder->end(false); break;
      case Owner::KilledChild: holder.emplace(*dir, ".velna_proposals.json", true); holder->end(true); break;
      case Owner::LiveChild: holder.emplace(*dir, ".velna_proposals.json", true); break;
      case Owner::Connector: fs::create_directory(lock); break;
      case Owner::LockFile: velna::testing::write_file(lock, ""); break;
      case Owner::Written:
        fs::create_directory(lock);
        ASSERT_EQ(::setxattr(lock.c_str(), kLockOwnerAttribute, c.text.data(), c.text.size(), 0), 0);
        break;
    }
    ASSERT_TRUE(fs::exists(lock));
    ::testing::internal::CaptureStderr();
    {
      // Quick: three tries 200 ms apart, far from the 15 s of a stale lock.
      auto guard = acquire_file_lock(*dir, ".velna_proposals.json", WriteMode::Quick);
      EXPECT_EQ(guard.ok(), c.taken_at_once) << (guard.ok() ? "" : guard.error());
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line = fmt::format("Detected lock of an ended process on {}, removing\n", lock.string());
    EXPECT_EQ(err == line, c.taken_at_once) << err;
    EXPECT_EQ(fs::exists(lock), !c.taken_at_once);
  }
}

// A lock this program takes names it, and stays an empty folder that the
// connector removes as it always has.
TEST(LockOwner, ALockTakenNamesItsOwnerAndStaysAnEmptyFolder) {
  TempDir project;
  const fs::path file = project.write(".velna_reads.json", "{}");
  auto dir = open_project_dir(project.path());
  ASSERT_TRUE(dir.ok());
  auto guard = acquire_file_lock(*dir, ".velna_reads.json");
  ASSERT_TRUE(guard.ok()) << guard.error();
  const fs::path lock = lock_path_for(file);
  char text[200];
  const ssize_t size = ::getxattr(lock.c_str(), kLockOwnerAttribute, text, sizeof text);
  ASSERT_GT(size, 0);
  EXPECT_EQ(std::string(text, static_cast<size_t>(size)), owner_text(me()));
  EXPECT_TRUE(fs::is_empty(lock));
  EXPECT_EQ(::rmdir(lock.c_str()), 0) << "the connector could not remove it";
}

// The per-user files' locks, by full path, follow the same rule.
TEST(LockOwner, APerUserLockOfAnEndedProcessIsTakenOverAtOnce) {
  TempDir home;
  const fs::path file = home.write(".velna/config.json", "{}");
  testing::ChildProcess taker([file] {
    // Never released: the child ends holding it.
    const auto* held = new Result<FileLockGuard>(acquire_file_lock(file));
    return held->ok() ? 0 : 2;
  });
  ASSERT_EQ(taker.wait(), 0);
  ASSERT_TRUE(fs::exists(lock_path_for(file)));
  EXPECT_EQ(clean_stale_locks({file}, kStaleLockAge), std::vector<std::string>{"config.json"});
  EXPECT_FALSE(fs::exists(lock_path_for(file)));
}

// What a killed taker of this program leaves beside a lock while making or
// clearing it ("F.lock.velna-new-<pid>-<n>", "F.lock.velna-old-<pid>-<n>") is
// swept at every store's lock, once abandoned: the activity feed, the
// checkpoints, the versions and the named versions as at the shared files.
// One that may still be in use (fresh, no owner known) stays.
TEST(LockOwner, SideNamesLeftByAKilledTakerAreSweptAtEveryStoreLock) {
  TempDir home, project;
  project.write("a.md", "# A\n");
  const auto cli_args = std::vector<std::string>{"--root", project.str()};
  {
    testing::CliSession cli(home.str(), cli_args);
    ASSERT_NE(cli.ok("create_checkpoint", R"({"trigger":"manual","description":"first"})"), "");
    ASSERT_NE(cli.ok("create_file_version", R"({"filePath":"a.md","trigger":"direct_edit"})"), "");
    ASSERT_EQ(cli.finish(), 0);
  }
  const char* sites[] = {".velna.nosync/activity.json.lock", ".velna.nosync/checkpoints/index.json.lock",
                         ".velna.nosync/versions.lock", ".velna.nosync/named_versions.json.lock"};
  std::vector<fs::path> abandoned, in_use;
  for (const char* site : sites) {
    for (const char* tag : {".velna-new-", ".velna-old-"}) {
      const fs::path old_one = project / (std::string(site) + tag + "4000001-1");
      fs::create_directories(old_one);
      testing::set_age_seconds(old_one, 60);
      abandoned.push_back(old_one);
    }
    const fs::path fresh = project / (std::string(site) + ".velna-new-4000001-2");
    fs::create_directories(fresh);
    in_use.push_back(fresh);
  }
  testing::CliSession cli(home.str(), cli_args);
  project.write("a.md", "# A, changed\n");
  const std::string version = cli.ok("create_file_version", R"({"filePath":"a.md","trigger":"direct_edit"})");
  ASSERT_NE(version, "");
  const std::string id = nlohmann::json::parse(version)["version_id"];
  ASSERT_NE(cli.ok("create_named_version", R"({"filePath":"a.md","versionId":")" + id + R"(","name":"Kept"})"), "");
  ASSERT_NE(cli.ok("create_checkpoint", R"({"trigger":"manual","description":"second"})"), "");
  ASSERT_NE(cli.ok("get_activity_feed", "{}"), "");
  EXPECT_EQ(cli.finish(), 0);
  for (const fs::path& p : abandoned) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : in_use) EXPECT_TRUE(fs::exists(p)) << p;
}

}  // namespace
}  // namespace velna
