#pragma once
// Child processes for the end-to-end tests: the built simulator and the built ravlo, with
// their standard streams on pipes, waited for with a time limit and stopped by process id.
// POSIX only.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace ravlo::testing {

class ChildProcess {
 public:
  // Starts program with args; stdin, stdout and stderr are pipes to this process.
  ChildProcess(const std::string& program, const std::vector<std::string>& args);
  ~ChildProcess();  // kills a child that still runs (SIGKILL) and reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool WriteStdin(const std::string& text);
  void CloseStdin();
  // Reads what has come on stdout/stderr so far, waiting at most waitMs for more.
  void Pump(int waitMs);
  // Waits until stdout holds text (bounded); true when it does.
  bool WaitForOutput(const std::string& text, int timeoutMs);
  // Waits for the exit (bounded, then SIGKILL); the exit code, or -1 when it was killed.
  int Wait(int timeoutMs);
  void Signal(int signal);
  bool Running();
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  int status_ = 0;
  bool reaped_ = false;
};

// The lines of the child's standard output for which match holds: their count once it reaches
// expected, or after waitMs more of its output, whatever it is then.
int CountOutputLines(ChildProcess& child, const std::function<bool(const std::string&)>& match,
                     int expected, int waitMs = 5000);

struct Result {
  int code = -1;
  std::string out, err;
};
// Runs a program to its end (killed after timeoutMs).
Result RunProgram(const std::string& program, const std::vector<std::string>& args,
                  int timeoutMs = 20000);

// A copy of program in dir that the user uid (group gid, no other groups) can run, for a test
// that runs a program as another user: the build tree may sit where only its owner enters (a
// home folder is 0700). dir and its parents must let that user in. Throws, naming the path and
// what the user saw, when the copy cannot be run that way ("program --version" fails).
std::string CopyForUser(const std::string& program, const std::string& dir, uid_t uid, gid_t gid);
// setpriv's arguments that run what follows as uid and gid, with no other groups.
std::vector<std::string> AsUser(uid_t uid, gid_t gid);

}  // namespace ravlo::testing
