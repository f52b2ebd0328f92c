/*
 * Runs child programs with their three standard streams on pipes and gathers what they print. Pump
 * moves output from the pipes into two strings that only grow, and the waiting methods call it
 * repeatedly while they watch a steady-clock deadline. Running and Wait collect the exit status
 * once and remember that in reaped_. RunProgram puts these steps together for a program run to its
 * end, and CopyForUser uses it to try out a copy as another user.
 */
#include "tests/support/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/process/spawn.h"

namespace ravlo::testing {
namespace {

int64_t Ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  const process::Spawned child = process::SpawnProgram(argv, {});  // all three on pipes
  if (child.pid < 0)
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(child.error));
  pid_ = child.pid;
  in_ = child.in;
  out_fd_ = child.out;
  err_fd_ = child.err;
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

// Once reaped_ is set the pid may belong to another process, so only a child not yet reaped is
// killed.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  for (int fd : {in_, out_fd_, err_fd_})
    if (fd >= 0) ::close(fd);
}

// The pipe may take only part of the text per call, so this goes on from done until all is
// written. This end stays blocking, unlike the two output ends.
bool ChildProcess::WriteStdin(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

void ChildProcess::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Both pipes are read until empty or at end of file. The reads are non-blocking, so a quiet stream
// cannot hold up the other.
void ChildProcess::Pump(int waitMs) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  ::poll(fds, 2, waitMs);
  char buffer[4096];
  for (auto [fd, text] : {std::pair{out_fd_, &out_}, std::pair{err_fd_, &err_}}) {
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      text->append(buffer, size_t(n));
    }
  }
}

bool ChildProcess::WaitForOutput(const std::string& text, int timeoutMs) {
  const int64_t end = Ms() + timeoutMs;
  while (out_.find(text) == std::string::npos) {
    if (Ms() >= end) return false;
    Pump(20);
  }
  return true;
}

int CountOutputLines(ChildProcess& child, const std::function<bool(const std::string&)>& match,
                     int expected, int waitMs) {
  int count = 0;
  for (int waited = 0; waited <= waitMs; waited += 100) {
    child.Pump(100);
    // Out() holds everything since the start, so each pass counts afresh. A line that was cut off
    // in the last pass is then judged whole.
    count = 0;
    std::istringstream log(child.Out());
    for (std::string line; std::getline(log, line);) count += match(line) ? 1 : 0;
    if (count >= expected) break;
  }
  return count;
}

bool ChildProcess::Running() {
  if (reaped_) return false;
  // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has exited, which also
  // fills status_.
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

int ChildProcess::Wait(int timeoutMs) {
  const int64_t end = Ms() + timeoutMs;
  while (Running()) {
    if (Ms() >= end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
      Pump(0);
      return -1;
    }
    // Pumping while waiting keeps the child from blocking on a full pipe and never exiting.
    Pump(10);
  }
  // Takes in what the child wrote between the last pump and its exit.
  Pump(0);
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void ChildProcess::Signal(int signal) {
  if (!reaped_) ::kill(pid_, signal);
}

Result RunProgram(const std::string& program, const std::vector<std::string>& args, int timeoutMs) {
  ChildProcess child(program, args);
  // A program that reads its standard input sees end of file at once instead of waiting.
  child.CloseStdin();
  Result r;
  r.code = child.Wait(timeoutMs);
  r.out = child.Out();
  r.err = child.Err();
  return r;
}

std::vector<std::string> AsUser(uid_t uid, gid_t gid) {
  return {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups"};
}

std::string CopyForUser(const std::string& program, const std::string& dir, uid_t uid, gid_t gid) {
  namespace fs = std::filesystem;
  const fs::path copy = fs::path(dir) / fs::path(program).filename();
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  // These bits add up to 0755: everyone may read and run the copy, only the owner may change it.
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  std::vector<std::string> args = AsUser(uid, gid);
  args.insert(args.end(), {copy.string(), "--version"});
  const Result r = RunProgram("/usr/bin/setpriv", args, 20000);
  if (r.code != 0)
    throw std::runtime_error("uid " + std::to_string(uid) + " cannot run " + copy.string() +
                             " (exit " + std::to_string(r.code) + "): " + r.err);
  return copy.string();
}

}  // namespace ravlo::testing
