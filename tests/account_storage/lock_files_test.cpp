// Lock files between real processes, what may sit at a lock file's path,
// the sign-in session lock and the session generation.

#include "account_storage/lock_files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "account_storage/oidc_session.hpp"
#include "test_app.hpp"

namespace rilo::account_storage {
namespace {

using testing::production_identifier;
using testing::TempDir;
using testing::TestApp;

// Busy means someone else holds the lock file and a retry may work. Unavailable covers a lock file
// that can't be opened and a poisoned session lock.
constexpr const char* kBusy = "Secure sign-in storage is busy. Try again shortly.";
constexpr const char* kUnavailable = "Secure sign-in storage is unavailable.";

// A second process: this test binary re-run as LockFileHolder.Hold, which
// opens the lock file with the program's own code, takes the lock, says so
// on its output and keeps the lock until its input closes.
class LockHolderProcess {
 public:
  // Two pipes link the processes: the child's output tells when the lock is held, and closing the
  // child's input tells it to let go.
  LockHolderProcess(const std::string& directory, const std::string& name) {
    // The link gives the running binary's path whatever the working directory or argv[0] is.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--gtest_filter=LockFileHolder.Hold"};
    std::vector<std::string> env = {"RILO_LOCK_HOLDER_DIR=" + directory, "RILO_LOCK_HOLDER_FILE=" + name};
    // The inherited variables go after the two settings, so a lookup from the front finds ours
    // first.
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // These arrays point into the strings of args and env, which must not change from here on.
    // They are built before the fork so that the child only has to call dup2, execve and _exit.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int to_child[2], from_child[2];
    // dup2 clears close-on-exec on its copies, so the child keeps just descriptors 0 and 1. If it
    // also kept the write end of its own input, closing ours would never end its read loop.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      execve(argv[0], argv.data(), envp.data());
      // Reached only when execve fails. _exit leaves out the exit handlers and buffered output
      // copied from the parent.
      _exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // With our copies of the child's ends closed, a child that dies shows up as end of file in
    // wait_until_held.
    input_ = to_child[1];
    output_ = from_child[0];
  }
  ~LockHolderProcess() {
    // Also reaps the child when a test returned early on an ASSERT. The output is closed
    // afterwards, so the child can still print its results while finishing.
    release();
    if (output_ >= 0) ::close(output_);
  }

  // Waits until the holder has the lock; false when it never says so.
  bool wait_until_held() {
    // gtest's own lines share this output and a read may split the marker, say "LOCK-H" then
    // "ELD", so the chunks are gathered before searching.
    std::string seen;
    for (;;) {
      pollfd p{output_, POLLIN, 0};
      // The limit is 30 seconds for each wait, not for the whole loop.
      if (poll(&p, 1, 30000) <= 0) return false;
      char chunk[4096];
      ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return false;
      seen.append(chunk, static_cast<std::size_t>(n));
      if (seen.find("LOCK-HELD") != std::string::npos) return true;
    }
  }

  // Lets the holder finish; its exit status (0 when its own checks passed).
  int release() {
    // Closing comes before waitpid: the holder leaves its read loop only at end of file, so
    // waiting first would hang both processes.
    if (input_ >= 0) {
      ::close(input_);
      input_ = -1;
    }
    // A later call, such as the destructor's, returns the remembered status without waiting again.
    if (pid_ <= 0) return status_;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child ended by a signal counts as -1, so it can't pass for a clean exit.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  // In the first three fields -1 means none or already given up; in status_ it means no normal
  // exit has been seen.
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int status_ = -1;
};

TEST(LockFileHolder, Hold) {
  const char* directory = std::getenv("RILO_LOCK_HOLDER_DIR");
  const char* name = std::getenv("RILO_LOCK_HOLDER_FILE");
  // In an ordinary run the variables are unset and this test skips; only the constructor above
  // sets them.
  if (!directory || !name) GTEST_SKIP() << "a helper process of SecondProcessHoldingTheLockMakesUsBusyAtOnce";
  auto file = MUST(open_lock_file(directory, name));
  auto held = account_session::with_lock(std::move(file), [&]() -> Result<void> {
    std::printf("LOCK-HELD\n");
    // Output to a pipe is fully buffered, so without the flush the parent would wait for a marker
    // still held in memory.
    std::fflush(stdout);
    char c;
    // Blocks until the parent closes its end, which also happens if the parent dies, so no holder
    // is left behind.
    while (::read(0, &c, 1) > 0) {
    }
    return {};
  });
  EXPECT_TRUE(held.has_value());
}

TEST(LockFiles, SecondProcessHoldingTheLockMakesUsBusyAtOnce) {
  TestApp app(production_identifier());
  // Uses the application's data folder and the session lock's file name, so both processes meet on
  // one file.
  LockHolderProcess holder(app.data_dir(), "oidc-session.lock");
  ASSERT_TRUE(holder.wait_until_held());

  bool ran = false;
  auto file = MUST(credential_lock(app.app(), kOidcSessionLockFile));
  auto busy = account_session::with_lock(std::move(file), [&]() -> Result<void> {
    ran = true;
    return {};
  });
  // The lock is tried, not waited for, and the task is not called when the try fails.
  EXPECT_EQ(busy, fail(kBusy));
  EXPECT_FALSE(ran);
  // The other lock file is independent.
  auto other = MUST(credential_lock(app.app(), kAccountSessionLockFile));
  EXPECT_TRUE(account_session::with_lock(std::move(other), [] { return Result<void>(); }));

  // release returns after the child has exited, so its lock is certainly gone before the next try.
  ASSERT_EQ(holder.release(), 0);
  auto again = MUST(credential_lock(app.app(), kOidcSessionLockFile));
  EXPECT_TRUE(account_session::with_lock(std::move(again), [&]() -> Result<void> {
    ran = true;
    return {};
  }));
  EXPECT_TRUE(ran);
}

TEST(LockFiles, TwoOpeningsInOneProcessExcludeEachOther) {
  TempDir dir;
  auto first = MUST(open_lock_file(dir.path(), "account-session.lock"));
  // The second opening is tried while the first is still locked. A lock owned by the process, as
  // plain fcntl record locks are, would let the inner task run.
  auto outcome = account_session::with_lock(std::move(first), [&]() -> Result<std::string> {
    auto second = MUST(open_lock_file(dir.path(), "account-session.lock"));
    auto inner = account_session::with_lock(std::move(second), [] { return Result<std::string>("inner ran"); });
    // The inner error text is returned as the outer task's value, so kBusy below means that the
    // outer lock was taken and the inner one refused.
    return inner ? *inner : inner.error();
  });
  EXPECT_EQ(outcome, kBusy);
  // Closing the file released it.
  auto third = MUST(open_lock_file(dir.path(), "account-session.lock"));
  EXPECT_EQ(account_session::with_lock(std::move(third), [] { return Result<int>(3); }), 3);
}

TEST(LockFiles, CreatedPrivateAndNeverTruncated) {
  TempDir dir;
  const std::string nested = dir / "data/example/app";
  // Opening alone creates the missing folders and the file; no lock is taken here.
  MUST(open_lock_file(nested, "oidc-session.lock"));
  struct stat st {};
  ASSERT_EQ(::lstat((nested + "/oidc-session.lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask keeps the setuid, setgid and sticky bits in the comparison, so the mode must be
  // exactly owner read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  // An existing file is accepted with its wider mode, and its text must survive both opening and
  // locking.
  testing::write_file(dir / "account-session.lock", "left by someone", 0644);
  auto file = MUST(open_lock_file(dir.path(), "account-session.lock"));
  EXPECT_TRUE(account_session::with_lock(std::move(file), [] { return Result<void>(); }));
  EXPECT_EQ(testing::read_file(dir / "account-session.lock"), "left by someone");
}

TEST(LockFiles, AnythingButARegularFileIsRefusedAndLeftAlone) {
  TempDir dir;
  testing::write_file(dir / "target", "do not touch", 0600);
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link.lock").c_str()), 0);
  // Creating a file through a dangling link would make "missing" appear, which is checked further
  // down.
  ASSERT_EQ(::symlink((dir / "missing").c_str(), (dir / "dangling.lock").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "dir.lock").c_str(), 0700), 0);
  // Opening a FIFO can block until another process opens the other end, so this case also shows
  // that the refusal comes without waiting.
  ASSERT_EQ(::mkfifo((dir / "fifo.lock").c_str(), 0600), 0);

  for (const char* name : {"link.lock", "dangling.lock", "dir.lock", "fifo.lock"}) {
    EXPECT_EQ(open_lock_file(dir.path(), name).error(), kUnavailable) << name;
  }
  EXPECT_EQ(testing::read_file(dir / "target"), "do not touch");
  EXPECT_EQ(std::filesystem::read_symlink(dir / "link.lock"), dir / "target");
  EXPECT_FALSE(testing::path_exists(dir / "missing"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "dir.lock"));
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo.lock"));
}

TEST(LockFiles, DataFolderThatCannotBeCreatedIsUnavailable) {
  TempDir dir;
  // A regular file stands where a folder is needed, so "file/below" cannot be created.
  testing::write_file(dir / "file", "", 0600);
  EXPECT_EQ(open_lock_file(dir / "file/below", "oidc-session.lock").error(), kUnavailable);
}

TEST(LockFiles, BuildWithoutNamespaceOpensNoLockFile) {
  TestApp sandbox(production_identifier() + ".sandbox");
  for (auto name : {kOidcSessionLockFile, kAccountSessionLockFile})
    EXPECT_EQ(credential_lock(sandbox.app(), name).error(), "This Rilo bundle has no approved credential namespace.");
  // The namespace is checked before the disk is touched, so not even the data folder appears.
  EXPECT_FALSE(testing::path_exists(sandbox.home / "data"));
}

TEST(SessionGeneration, ChangedGenerationStopsWorkAfterLocking) {
  TempDir dir;
  // The generation belongs to the process and earlier tests may have moved it, so it is read
  // instead of assumed.
  const std::uint64_t captured = oidc_session::current_generation();
  EXPECT_TRUE(oidc_session::check(captured));

  bool ran = false;
  auto file = MUST(open_lock_file(dir.path(), "oidc-session.lock"));
  EXPECT_TRUE(account_session::with_lock(std::move(file), captured, [&]() -> Result<void> {
    ran = true;
    return {};
  }));
  EXPECT_TRUE(ran);

  oidc_session::advance_generation();
  EXPECT_EQ(oidc_session::check(captured), fail("ACCOUNT_SESSION_CHANGED"));
  // Still true from the first run, so it is reset to show that the second task is not called.
  ran = false;
  file = MUST(open_lock_file(dir.path(), "oidc-session.lock"));
  EXPECT_EQ(account_session::with_lock(std::move(file), captured,
                                       [&]() -> Result<void> {
                                         ran = true;
                                         return {};
                                       }),
            fail("ACCOUNT_SESSION_CHANGED"));
  EXPECT_FALSE(ran);
  // The lock was given up.
  file = MUST(open_lock_file(dir.path(), "oidc-session.lock"));
  // A new opening of the same file could not be locked if the refused run still held it.
  EXPECT_TRUE(account_session::try_lock(file));
}

TEST(SessionLock, SecondHolderWaitsForTheFirst) {
  // The mutex guards first_holds and let_go. first_done is atomic because the second thread reads
  // it without that mutex.
  std::mutex m;
  std::condition_variable cv;
  bool first_holds = false, let_go = false;
  std::atomic<bool> first_done{false};
  std::thread first([&] {
    // Declared first in the thread and so destroyed last: first_done is set before the session
    // lock is released.
    auto guard = MUST(oidc_session::lock());
    {
      std::lock_guard l(m);
      first_holds = true;
    }
    cv.notify_all();
    std::unique_lock l(m);
    cv.wait(l, [&] { return let_go; });
    first_done = true;
  });
  {
    std::unique_lock l(m);
    // The second thread starts only after this, so it cannot get the session lock first.
    cv.wait(l, [&] { return first_holds; });
  }
  bool second_saw_first_done = false;
  std::thread second([&] {
    auto guard = MUST(oidc_session::lock());
    second_saw_first_done = first_done.load();
  });
  // The result doesn't depend on this pause; a late second thread passes as well. It only makes
  // real waiting likely.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the second one block
  {
    std::lock_guard l(m);
    let_go = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  // A plain bool is enough here, since the join orders the write before this read.
  EXPECT_TRUE(second_saw_first_done);
}

TEST(SessionLock, NativeTaskHoldsSessionLockAndOidcLockFile) {
  TestApp app(production_identifier());
  // The inner attempt goes for the lock file, which refuses at once. Taking the session lock again
  // from inside would wait for its own holder.
  auto outcome = oidc_session::run_locked(app.app(), oidc_session::current_generation(), [&]() -> Result<std::string> {
    auto other = MUST(credential_lock(app.app(), kOidcSessionLockFile));
    auto inner = account_session::with_lock(std::move(other), [] { return Result<std::string>("not excluded"); });
    return inner ? *inner : inner.error();
  });
  EXPECT_EQ(outcome, kBusy);

  TestApp sandbox(production_identifier() + ".sandbox");
  EXPECT_EQ(oidc_session::run_locked(sandbox.app(), std::nullopt, [] { return Result<int>(1); }),
            fail("This Rilo bundle has no approved credential namespace."));
}

TEST(SessionLockDeathTest, FailedHolderPoisonsItForGood) {
  // Runs the statement in a fresh copy of the test binary, so the poisoned lock stays in that
  // process and later tests can still lock.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        try {
          auto guard = MUST(oidc_session::lock());
          // The guard is destroyed while the exception unwinds, and that is what poisons the lock.
          // Two further attempts must both fail, as one failure could be passing; the verdict
          // travels back as exit code 0 or 1.
          throw std::runtime_error("task crashed");
        } catch (const std::runtime_error&) {
        }
        auto first = oidc_session::lock();
        auto second = oidc_session::lock();
        bool poisoned = !first && first.error() == kUnavailable && !second && second.error() == kUnavailable;
        std::_Exit(poisoned ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rilo::account_storage
