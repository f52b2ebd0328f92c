#pragma once
// Shared pieces of the benchmarks: a monotonic clock, raw pseudo-terminals, the far end of a
// line that timestamps the frames it sees (and can answer status queries), statistics, child
// processes, loopback TCP and a mosquitto broker of the benchmark's own.
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process/spawn.h"

namespace ravlo::bench {

// CLOCK_MONOTONIC in nanoseconds: the same clock in every process of a run.
int64_t NowNs();
// Sleeps until NowNs() reaches ns.
void SleepUntilNs(int64_t ns);
// CPU time of the whole calling process, in nanoseconds.
int64_t ProcessCpuNs();
// CPU time of the calling thread, in nanoseconds.
int64_t ThreadCpuNs();
// Nanoseconds in milliseconds.
inline double Ms(int64_t ns) {
  return double(ns) / 1e6;
}

// A folder of the run's own, /tmp/ravlo-bench-NAME-XXXXXX, with ports/ and runtime/ in it as
// RAVLO_PORTS_DIR and RAVLO_RUNTIME_DIR; removed with the object. Exits the program when it
// cannot be made.
class RunFolder {
 public:
  explicit RunFolder(const std::string& name);
  ~RunFolder();
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct RawPty {
  int master = -1;
  int slave = -1;  // held open so the master never sees a hang-up between opens
  std::string slavePath;
};
// A pseudo-terminal pair with the slave in raw mode. Exits the program when none is free.
RawPty OpenRawPty();
void ClosePty(RawPty& pty);
// A tty (a simulator's pseudo-terminal) opened raw, or -1.
int OpenRaw(const std::string& path);
// Writes all bytes (again after a signal); false when the descriptor takes no more.
bool WriteAll(int fd, const uint8_t* bytes, size_t count);

// The far end of one or more lines: a thread reads each master, cuts the bytes into 7-byte
// frames (each starting with 0x9A) and keeps the time the last byte of each frame arrived.
// A line can answer every status query with an 11-byte status reply: a still motor (the same
// reply every time) or a moving one (the position changes from reply to reply, so each reply
// moves the pointer and the bar and redraws them).
class FarEnd {
 public:
  // NoisyMotor: 1024 random bytes on the line before every reply of a moving motor.
  enum class Answer { None, StillMotor, MovingMotor, NoisyMotor };
  struct Line {
    int master = -1;
    Answer answer = Answer::None;
  };
  explicit FarEnd(std::vector<Line> lines);
  ~FarEnd();
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  // Frame arrival times of line i so far.
  std::vector<int64_t> FrameTimes(size_t line) const;
  size_t FrameCount(size_t line) const;
  size_t QueryCount(size_t line) const;
  // Bytes written to line i so far (replies and noise).
  size_t BytesWritten(size_t line) const;
  // Calls onFrame (from the reader thread) after every frame.
  void SetOnFrame(std::function<void()> onFrame);

 private:
  struct State {
    Line line;
    std::vector<uint8_t> pending;
    std::vector<int64_t> frameTimes;
    size_t queries = 0;
    unsigned replies = 0;
    size_t bytesWritten = 0;
    uint32_t noiseSeed = 12345;
  };
  void Run();
  void Take(State& s, const uint8_t* bytes, size_t count, int64_t now);

  mutable std::mutex mutex_;
  std::vector<State> states_;
  std::function<void()> onFrame_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::thread thread_;
};

// The far end of a line for the headless programs: answers every status query at once with a
// motor standing at 50 %, except the receiver set moving, whose replies carry the motion bit
// (and, with advancing positions, a position one higher each reply), and keeps the times.
class QueryResponder {
 public:
  enum class Moving { SamePosition, AdvancingPosition };
  QueryResponder(int master, Moving moving);
  ~QueryResponder();
  QueryResponder(const QueryResponder&) = delete;
  QueryResponder& operator=(const QueryResponder&) = delete;

  void SetMoving(uint8_t id) { moving_ = id; }
  // Arrival times of the frames that were not status queries.
  std::vector<int64_t> CommandTimes();
  // Receiver ID -> the times it was queried since the last call.
  std::map<uint8_t, std::vector<int64_t>> TakeQueries();
  // Position -> the time its (last) reply was written, for advancing positions.
  std::map<int, int64_t> ReplyTimes();

 private:
  void Run();
  int master_;
  Moving movingReplies_;
  std::atomic<bool> stop_{false};
  std::atomic<uint8_t> moving_{0};
  std::mutex mutex_;
  std::vector<int64_t> commands_;
  std::map<uint8_t, std::vector<int64_t>> queries_;
  std::map<int, int64_t> replies_;
  std::thread thread_;
};

// Percentile (0..100) by nearest rank; 0 for an empty set.
double Percentile(std::vector<double> values, double percent);
inline double Median(std::vector<double> values) {
  return Percentile(std::move(values), 50);
}
// Successive differences of times in nanoseconds, in milliseconds.
std::vector<double> PeriodsMs(const std::vector<int64_t>& times);

// A child process, with pipes to its standard streams where asked for.
struct Child {
  pid_t pid = -1;
  int in = -1;          // its standard input, when a pipe
  int out = -1;         // its standard output, when a pipe
  int64_t startNs = 0;  // just before the process was created
  std::string buffered;
};
// Standard input from /dev/null, standard output on a pipe, standard error this process's own.
inline const process::Streams kOutputPipe{
    process::Stream::Null, process::Stream::Pipe, process::Stream::Inherit, {}};
// Standard input from /dev/null; standard output and error appended to log.
process::Streams ToLog(const std::string& log);
// Starts argv[0] with the streams asked for. Exits the program when it cannot start.
Child Spawn(const std::vector<std::string>& argv, const process::Streams& streams = kOutputPipe);
// The next line the child prints, or "" after timeoutMs or at its end.
std::string ReadLine(Child& child, int timeoutMs);
// Its exit status once it has ended within timeoutMs (reaped), else nullopt.
std::optional<int> Reap(Child& child, int timeoutMs);
// signal (SIGTERM), then SIGKILL after 3 s; reaps the child, closes the pipes to it and
// returns its exit status (0 for a child that was not running).
int Stop(Child& child, int signal = SIGTERM);
// "exit code N", "signal N" for a wait status.
std::string StatusText(int status);
// A field of /proc/<pid>/status in kB ("VmHWM"), or -1.
long StatusKb(pid_t pid, const char* field);
// utime + stime of /proc/<pid>/stat, in nanoseconds, or -1: every thread's, those that have
// ended too, counted in clock ticks.
int64_t ProcCpuNs(pid_t pid);
// The same for the process's main thread (its loop).
int64_t MainThreadCpuNs(pid_t pid);
// The time the process's running threads have spent on a processor, to the nanosecond, from the
// scheduler's own count (/proc/<pid>/task/*/schedstat); ProcCpuNs where the kernel keeps none.
// For a process that mostly sleeps: clock ticks miss most of its short wakes.
int64_t ThreadsRunNs(pid_t pid);

// A TCP port on 127.0.0.1 that was free a moment ago, or 0.
int FreePort();
// A TCP connection to 127.0.0.1:port (close-on-exec), or -1.
int ConnectTcp(int port);
// Whether 127.0.0.1:port takes a connection now.
bool Accepts(int port);

// A mosquitto of the benchmark's own on 127.0.0.1 (anonymous, no persistence), its config in
// dir/mosquitto.conf; its output appended to log, or for "" its log lines (standard error) on
// this process's standard error.
struct Broker {
  Child child;
  int port = 0;
};
// Starts it on a free port (another one when that was taken meanwhile, 5 tries in all); the
// child's pid is -1 when none would listen.
Broker StartBroker(const std::string& mosquitto, const std::string& dir, const std::string& log);
// Starts it again on its port; false when it does not listen within 5 s.
bool RestartBroker(Broker& broker, const std::string& mosquitto, const std::string& dir,
                   const std::string& log);

// A loaded machine: `count` child processes that spin on the processors until StopLoad.
std::vector<pid_t> StartLoad(int count);
void StopLoad(std::vector<pid_t>& pids);
// Puts the calling thread ahead of ordinary processes (real-time, where allowed: as root), so
// that a far end's timestamps stay true while the load spins; false where not allowed.
bool RaiseThreadPriority();
// The shortest gap between two times in a row, in milliseconds (0 for fewer than two).
double MinGapMs(const std::vector<int64_t>& times);

// One result line: "name value unit  goal  met|not met".
std::string FigureLine(const std::string& name, double value, const std::string& unit,
                       const std::string& goal, bool met, int decimals);

}  // namespace ravlo::bench
