// The name ravlo-sim asks for with --name: a simulator that was killed and could not clean up
// does not keep it, a live simulator or a device does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/pty.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int LeftMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// ravlo-sim with the given port table: stdin stays open, stdout is read, stderr is dropped.
class Sim {
 public:
  Sim(const fs::path& portsDir, std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDERR_FILENO);
      for (int fd : {in[0], in[1], out[0], out[1], quiet}) ::close(fd);
      ::setenv("RAVLO_PORTS_DIR", portsDir.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(RAVLO_SIM_PROGRAM)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(RAVLO_SIM_PROGRAM, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Sim() {
    if (pid_ > 0 && !ended_) kill(SIGKILL);
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
  }
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // The first line of output, or "" when none comes within 5 s.
  std::string firstLine() {
    std::string text;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (text.find('\n') == std::string::npos) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, LeftMs(deadline)) <= 0) return "";
      char chunk[256];
      const ssize_t got = ::read(stdout_, chunk, sizeof chunk);
      if (got <= 0) return "";
      text.append(chunk, size_t(got));
    }
    return text.substr(0, text.find('\n'));
  }
  // The device of a first line "port COMn /dev/pts/N", or "" when it is not one for name.
  std::string publishedDevice(const std::string& name) {
    const std::string line = firstLine();
    const std::string start = "port " + name + " /dev/";
    return line.rfind(start, 0) == 0 ? line.substr(start.size() - 5) : "";
  }
  // Waits (bounded) for the program to end by itself; its exit code, or -1.
  int exitCode() {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (LeftMs(deadline) == 0) return -1;
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 5);
    }
  }
  pid_t pid() const { return pid_; }
  void kill(int signal) {
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    ended_ = true;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  bool ended_ = false;
};

class SimPortName : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("sim_port_name_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SimPortName, ASimulatorKilledWithSigkillLeavesItsNameToTheNextOne) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string gone;
    {
      Sim first(dir_, {"--name", "COM9"});
      gone = first.publishedDevice("COM9");
      ASSERT_FALSE(gone.empty());
      first.kill(SIGKILL);
    }
    ASSERT_EQ(fs::read_symlink(dir_ / "COM9"), fs::path(gone));  // left behind

    // The new simulator's pty most often gets the dead one's number back.
    Sim second(dir_, {"--name", "COM9"});
    const std::string device = second.publishedDevice("COM9");
    // Another program (a test beside this one) took the dead one's number meanwhile: the entry
    // leads to its terminal, which is rightly never taken. The case is not made; again. (That
    // program may have closed it again by now, so whether the number is there tells nothing: a
    // name that stays blocked is blocked in every attempt.)
    if (device.empty()) continue;
    RecordProperty("pty number reused", device == gone ? "yes" : "no");
    EXPECT_EQ(fs::read_symlink(dir_ / "COM9"), fs::path(device));

    // While it runs, nobody takes the name from it.
    Sim third(dir_, {"--name", "COM9"});
    EXPECT_EQ(third.exitCode(), 1);
    EXPECT_EQ(fs::read_symlink(dir_ / "COM9"), fs::path(device));
    return;
  }
  FAIL() << "the name is still blocked in every attempt (or another program took the dead "
            "simulator's pty number each time)";
}

// The entry a dead simulator left may look no older than the new simulator's pty, which has the
// dead one's number: on a file system whose clock is ahead of devpts' (or finer than it) the
// times cannot tell. Here the link is made after the new pty, while the simulator waits for
// the table's lock to publish: it takes the name all the same, as the pty is its own.
TEST_F(SimPortName, AnEntryLeadingToItsOwnNewPtyIsTakenWhateverItsTime) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string next;  // the number the kernel hands out next, most likely
    {
      ravlo::testing::PtyPair probe;
      next = probe.slavePath();
    }
    const int table = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(table, LOCK_EX), 0);
    Sim sim(dir_, {"--name", "COM9"});
    bool itsOwn = false;  // the simulator holds the pty next
    for (const auto deadline = Clock::now() + std::chrono::seconds(1);
         !itsOwn && LeftMs(deadline) > 0; ::usleep(2000)) {
      std::error_code ec;
      for (const auto& fd :
           fs::directory_iterator("/proc/" + std::to_string(sim.pid()) + "/fd", ec))
        if (fs::read_symlink(fd.path(), ec) == fs::path(next)) itsOwn = true;
    }
    if (!itsOwn) {
      ::close(table);
      continue;  // another program took that number first: the case is not made
    }
    ::usleep(100 * 1000);  // its settings made (they touch the pty's times); now it waits
    fs::create_symlink(next, dir_ / "COM9");
    ::close(table);
    EXPECT_EQ(sim.publishedDevice("COM9"), next) << "the name is refused";
    EXPECT_EQ(fs::read_symlink(dir_ / "COM9"), fs::path(next));
    return;
  }
  GTEST_SKIP() << "another program took the next pty number five times";
}

TEST_F(SimPortName, ANameThatLeadsToADeviceOrAnotherProgramsTerminalIsNeverTaken) {
  ravlo::testing::PtyPair terminal;
  const struct {
    const char* name;
    std::string target;
  } cases[] = {{"COM7", "/dev/null"}, {"COM8", terminal.slavePath()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_symlink(c.target, dir_ / c.name);
    Sim sim(dir_, {"--name", c.name});
    EXPECT_EQ(sim.exitCode(), 1);
    EXPECT_EQ(fs::read_symlink(dir_ / c.name), fs::path(c.target));
  }
}

}  // namespace
