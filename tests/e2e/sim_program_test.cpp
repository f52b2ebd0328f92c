// The ravlo-sim program itself: its first line, its port table entry across unplug and replug,
// and the clean-up on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "protocol/command_frame.h"
#include "protocol/status_reply.h"
#include "tests/e2e/test_line.h"

namespace {

namespace fs = std::filesystem;
using ravlo::testing::TestLine;

class SimProgram {
 public:
  SimProgram(const std::string& portsDir, std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
      setenv("RAVLO_PORTS_DIR", portsDir.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(RAVLO_SIM_PROGRAM)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(RAVLO_SIM_PROGRAM, argv.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~SimProgram() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
  }

  // The next line of output, or "" when none comes within timeoutMs.
  std::string line(int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      pollfd pfd{stdout_, POLLIN, 0};
      if (left <= 0 || poll(&pfd, 1, int(left)) <= 0) return "";
      char chunk[256];
      const ssize_t got = ::read(stdout_, chunk, sizeof chunk);
      if (got <= 0) return "";
      buffer_.append(chunk, size_t(got));
    }
  }
  // The first line starting with prefix, reading at most a few dozen lines.
  std::string lineStarting(const std::string& prefix) {
    for (int i = 0; i < 50; ++i) {
      const std::string l = line();
      if (l.empty() || l.rfind(prefix, 0) == 0) return l;
    }
    return "";
  }
  void type(const std::string& text) {
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), ssize_t(text.size()));
  }

  // Sends the signal and waits (bounded) for the exit; the exit status, or -1.
  int stop(int signal) {
    kill(pid_, signal);
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      pollfd none{-1, 0, 0};
      poll(&none, 0, 10);  // bounded wait for the child to finish its clean-up
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

class SimProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("sim_program_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SimProgramTest, PublishesItsLineAnswersAndRemovesTheEntryOnSigterm) {
  SimProgram sim(dir_, {"--motor", "5:1@40", "--limits", "5:1=25,60", "--name", "COM5"});
  const std::string first = sim.line();
  ASSERT_EQ(first.rfind("port COM5 /dev/pts/", 0), 0u) << first;
  const std::string device = first.substr(std::string("port COM5 ").size());
  EXPECT_EQ(fs::read_symlink(dir_ / "COM5"), fs::path(device));

  TestLine line(device);
  ASSERT_TRUE(line.write(ravlo::MakeFrame(5, 0x0001, ravlo::kCmdStatusQuery, 0)));
  const auto reply = line.read(11);
  ASSERT_EQ(reply.size(), 11u);
  EXPECT_TRUE(ravlo::IsValidReply(reply.data()));
  EXPECT_EQ(reply[7], 40);
  EXPECT_EQ(reply[8], 0x02 | 0x04 | 0x08);
  EXPECT_NE(sim.lineStarting(" ").find("receiver 5, channels 1: status query"), std::string::npos);

  EXPECT_EQ(sim.stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "COM5")));
}

TEST_F(SimProgramTest, TakesTheFirstFreeNameAndKeepsItAcrossUnplugAndReplug) {
  fs::create_directories(dir_);
  fs::create_symlink("/dev/null", dir_ / "COM1");  // taken by someone else
  SimProgram sim(dir_, {"--learnable"});
  const std::string first = sim.line();
  ASSERT_EQ(first.rfind("port COM2 /dev/pts/", 0), 0u) << first;
  const std::string device = first.substr(std::string("port COM2 ").size());

  sim.type("unplug\nreplug\n");
  const std::string moved = sim.lineStarting("port ");
  ASSERT_EQ(moved.rfind("port COM2 /dev/pts/", 0), 0u) << moved;
  const std::string newDevice = moved.substr(std::string("port COM2 ").size());
  EXPECT_EQ(fs::read_symlink(dir_ / "COM2"), fs::path(newDevice));

  EXPECT_EQ(sim.stop(SIGINT), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "COM2")));
  EXPECT_TRUE(fs::is_symlink(dir_ / "COM1"));  // not ours: left alone
}

TEST_F(SimProgramTest, HelpNamesEveryOptionAndFault) {
  SimProgram sim(dir_, {"--help"});
  std::string text;
  for (int i = 0; i < 200 && text.find("quit") == std::string::npos; ++i) text += sim.line() + "\n";
  for (const char* word :
       {"--motor", "--learnable", "--program", "--limits", "--no-ends", "--travel", "--name",
        "--fault", "--config", "--quiet", "--plain", "drop-replies", "corrupt-check", "split-reply",
        "delay-reply", "noise-mixed", "unplug", "replug", "RAVLO_PORTS_DIR"})
    EXPECT_NE(text.find(word), std::string::npos) << word;
  EXPECT_EQ(sim.stop(0), 0);
}

}  // namespace
