// An install killed with SIGKILL at every step, in a real process: the
// install root always starts the old or the new version, complete, and the
// next install finishes the job and removes what the dead one left.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/sys.hpp"
#include "updater/install.hpp"
#include "updater_support.hpp"

namespace rilo {
namespace {

using testing::dir_names;
using testing::TempDir;

struct HelperRun {
  std::vector<std::string> lines;
  int status = -1;  // exit status, or -1 when killed
};

// Runs the helper; with pause_at, kills it with SIGKILL once it reports
// that it paused there.
HelperRun run_helper(const std::string& root, const std::string& archive, const std::string& version,
                     std::optional<int> pause_at) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  std::string pause_text = pause_at ? std::to_string(*pause_at) : "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<const char*> argv{RILO_INSTALL_HELPER, root.c_str(), archive.c_str(), version.c_str()};
    if (pause_at) argv.push_back(pause_text.c_str());
    argv.push_back(nullptr);
    ::execv(RILO_INSTALL_HELPER, const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(out[1]);
  HelperRun run;
  std::string buffer;
  char chunk[512];
  bool killed = false;
  for (;;) {
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      run.lines.push_back(buffer.substr(0, end));
      buffer.erase(0, end + 1);
      if (run.lines.back() == "paused") {
        EXPECT_EQ(::kill(pid, SIGKILL), 0);
        killed = true;
      }
    }
    if (killed) break;
  }
  ::close(out[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  EXPECT_EQ(killed, pause_at.has_value());
  return run;
}

class InstallCrashTest : public ::testing::Test {
 protected:
  // 0.2.78 (previous) and 0.2.79 (current) are installed.
  void prepare(const std::string& root) {
    for (std::string version : {"0.2.78", "0.2.79"}) {
      auto fd = MUST(sys::open(archive_of(version), O_RDONLY));
      MUST(updater::install_archive(fd.get(), {root, version, std::nullopt, nullptr}));
    }
  }

  std::string archive_of(const std::string& version) {
    std::string path = dir_ / ("rilo-desktop-" + version + ".tar.gz");
    if (!testing::path_exists(path)) testing::write_archive(path, testing::release_entries(version));
    return path;
  }

  // The tree a finished install of version leaves.
  std::vector<std::string> tree_of(const std::string& version) {
    TempDir scratch;
    std::string root = scratch / "root";
    auto fd = MUST(sys::open(archive_of(version), O_RDONLY));
    MUST(updater::install_archive(fd.get(), {root, version, std::nullopt, nullptr}));
    return testing::tree_listing(root + "/versions/" + version);
  }

  TempDir dir_;
};

TEST_F(InstallCrashTest, KilledAtEveryStepTheOldOrNewVersionStartsAndTheNextInstallFinishes) {
  const auto old_tree = tree_of("0.2.79");
  const auto new_tree = tree_of("0.2.80");
  const std::string archive = archive_of("0.2.80");

  // The steps of an undisturbed install.
  std::vector<std::string> steps;
  {
    TempDir scratch;
    prepare(scratch / "root");
    HelperRun run = run_helper(scratch / "root", archive, "0.2.80", std::nullopt);
    ASSERT_EQ(run.status, 0);
    for (const auto& line : run.lines)
      if (line.starts_with("step ")) steps.push_back(line.substr(5));
  }
  ASSERT_GE(steps.size(), 12u);
  EXPECT_EQ(steps.front(), "leftovers-removed");
  EXPECT_EQ(steps.back(), "pruned");
  const auto swapped = std::find(steps.begin(), steps.end(), "swapped") - steps.begin();

  for (int k = 0; k < static_cast<int>(steps.size()); ++k) {
    SCOPED_TRACE("killed after step " + std::to_string(k) + " (" + steps[k] + ")");
    TempDir home;
    const std::string root = home / "root";
    prepare(root);
    HelperRun killed = run_helper(root, archive, "0.2.80", k);
    ASSERT_EQ(killed.status, -1);

    // Whatever `current` names is complete and starts.
    const bool is_new = k >= swapped;
    EXPECT_EQ(testing::run_program(root + "/current/bin/rilo-desktop"), is_new ? "0.2.80" : "0.2.79");
    EXPECT_EQ(testing::tree_listing(root + "/current"), is_new ? new_tree : old_tree);

    // The next install finishes and tidies up.
    HelperRun next = run_helper(root, archive, "0.2.80", std::nullopt);
    ASSERT_EQ(next.status, 0) << (next.lines.empty() ? "" : next.lines.back());
    EXPECT_EQ(testing::run_program(root + "/current/bin/rilo-desktop"), "0.2.80");
    EXPECT_EQ(testing::tree_listing(root + "/current"), new_tree);
    EXPECT_EQ(testing::run_program(root + "/previous/bin/rilo-desktop"), "0.2.79");
    EXPECT_EQ(dir_names(root + "/versions"), (std::vector<std::string>{"0.2.79", "0.2.80"}));
    EXPECT_EQ(dir_names(root), (std::vector<std::string>{"current", "previous", "versions"}));
  }
}

}  // namespace
}  // namespace rilo
