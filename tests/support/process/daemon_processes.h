#pragma once
// The processes of the daemon's end-to-end tests: a mosquitto broker of the test's own on a
// loopback port (and mosquitto_sub, mosquitto_pub), the built ravlo-sim on a pseudo-terminal,
// the built `ravlo bridge`. Each is started and stopped by process id. The including test
// defines RAVLO_PROGRAM, RAVLO_SIM_PROGRAM and the RAVLO_MOSQUITTO* program paths.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/network/loopback.h"
#include "tests/support/process/child_process.h"

namespace ravlo::testing {

inline int64_t Ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// A mosquitto of the test's own on 127.0.0.1. Stop() and Start() again keep the port.
class Broker {
 public:
  Broker(const std::string& dir, std::string extra = "") : dir_(dir), extra_(std::move(extra)) {}
  bool Start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (port_ == 0 || attempt > 0) port_ = UnusedLoopbackPort();
      const std::string conf = dir_ + "/mosquitto.conf";
      WriteFile(conf, "listener " + std::to_string(port_) + " 127.0.0.1\npersistence false\n" +
                          (extra_.empty() ? std::string("allow_anonymous true\n") : extra_));
      process_ =
          std::make_unique<ChildProcess>(RAVLO_MOSQUITTO, std::vector<std::string>{"-c", conf});
      for (int64_t end = Ms() + 10000; Ms() < end && process_->Running();) {
        if (LoopbackAccepts(port_)) return true;
        process_->Pump(20);
      }
      process_->Wait(1000);
      lastError_ = process_->Err();
      process_.reset();  // the port was taken meanwhile: another one
    }
    return false;
  }
  bool Restart() {  // on the same port
    const std::string conf = dir_ + "/mosquitto.conf";
    for (int64_t end = Ms() + 15000; Ms() < end;) {
      process_ =
          std::make_unique<ChildProcess>(RAVLO_MOSQUITTO, std::vector<std::string>{"-c", conf});
      for (int64_t until = Ms() + 2000; Ms() < until && process_->Running();) {
        if (LoopbackAccepts(port_)) return true;
        process_->Pump(20);
      }
      process_.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  void Stop() {
    if (!process_) return;
    process_->Signal(SIGTERM);
    process_->Wait(5000);
    process_.reset();
  }
  int port() const { return port_; }
  const std::string& lastError() const { return lastError_; }

 private:
  std::string dir_, extra_, lastError_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

struct Message {
  bool retained = false;
  std::string topic, payload;
};

// mosquitto_sub on a pattern, printing "RETAIN TOPIC PAYLOAD" a line.
class Subscriber {
 public:
  Subscriber(int port, const std::string& pattern, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port),
                                     "-t", pattern,     "-F", "%r %t %p"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ChildProcess>(RAVLO_MOSQUITTO_SUB, args);
  }
  std::vector<Message> Messages() {
    process_->Pump(0);
    std::vector<Message> all;
    std::istringstream in(process_->Out());
    for (std::string line; std::getline(in, line);) {
      Message m;
      m.retained = line.rfind("1 ", 0) == 0;
      const size_t space = line.find(' ', 2);
      m.topic = line.substr(2, space - 2);
      if (space != std::string::npos) m.payload = line.substr(space + 1);
      all.push_back(m);
    }
    return all;
  }
  // Waits (bounded) until a message satisfies the condition; the first that does.
  std::optional<Message> WaitFor(const std::function<bool(const Message&)>& condition,
                                 int timeoutMs = 20000) {
    for (int64_t end = Ms() + timeoutMs; Ms() < end; process_->Pump(20))
      for (const Message& m : Messages())
        if (condition(m)) return m;
    return std::nullopt;
  }
  std::optional<Message> WaitFor(const std::string& topic, const std::string& payload,
                                 int timeoutMs = 20000) {
    return WaitFor([&](const Message& m) { return m.topic == topic && m.payload == payload; },
                   timeoutMs);
  }
  // The latest payload on the topic, or nullopt.
  std::optional<std::string> Last(const std::string& topic) {
    std::optional<std::string> last;
    for (const Message& m : Messages())
      if (m.topic == topic) last = m.payload;
    return last;
  }
  void Clear() { process_ = nullptr; }

 private:
  std::unique_ptr<ChildProcess> process_;
};

// The retained message of a topic as a new subscriber gets it ("" when none comes in 2 s).
inline std::string Retained(int port, const std::string& topic) {
  const Result r = RunProgram(RAVLO_MOSQUITTO_SUB,
                              {"-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic, "-C",
                               "1", "-W", "2", "--retained-only"},
                              10000);
  std::string out = r.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline void Publish(int port, const std::string& topic, const std::string& payload,
                    bool retain = false) {
  std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic};
  if (payload.empty()) {
    args.push_back("-n");
  } else {
    args.insert(args.end(), {"-m", payload});
  }
  if (retain) args.push_back("-r");
  const Result r = RunProgram(RAVLO_MOSQUITTO_PUB, args, 10000);
  EXPECT_EQ(r.code, 0) << r.err;
}

// Waits (bounded) until the broker delivers to the subscriber: a probe published on
// probeTopic (which its pattern takes) comes back. A subscriber started a moment ago may not
// have subscribed yet, and would miss what is not retained.
inline bool Ready(Subscriber& subscriber, int port, const std::string& probeTopic) {
  for (int64_t end = Ms() + 10000; Ms() < end;) {
    Publish(port, probeTopic, "ready");
    if (subscriber.WaitFor(probeTopic, "ready", 300)) return true;
  }
  return false;
}

class Simulator {
 public:
  Simulator(const std::string& name, const std::vector<std::string>& motors) {
    std::vector<std::string> args = motors;
    args.insert(args.end(), {"--travel", "2", "--name", name});
    process_ = std::make_unique<ChildProcess>(RAVLO_SIM_PROGRAM, args);
    EXPECT_TRUE(process_->WaitForOutput("\n", 5000)) << process_->Err();
  }
  bool Command(const std::string& line) { return process_->WriteStdin(line + "\n"); }
  // Lines of the log that end with the words ("receiver 5, channels 1: Up").
  int Heard(const std::string& words) {
    process_->Pump(50);
    int count = 0;
    std::istringstream log(process_->Out());
    for (std::string line; std::getline(log, line);)
      if (line.size() >= words.size() &&
          line.compare(line.size() - words.size(), words.size(), words) == 0)
        ++count;
    return count;
  }
  // Frames heard other than status queries.
  std::vector<std::string> Commands() {
    process_->Pump(50);
    std::vector<std::string> frames;
    std::istringstream log(process_->Out());
    for (std::string line; std::getline(log, line);) {
      const size_t at = line.find("receiver ");
      const size_t group = line.find("group,");
      const size_t start = std::min(at, group);
      if (start == std::string::npos || line.find("status query") != std::string::npos) continue;
      frames.push_back(line.substr(start));
    }
    return frames;
  }
  const std::string& Log() {
    process_->Pump(0);
    return process_->Out();
  }

 private:
  std::unique_ptr<ChildProcess> process_;
};

// ravlo bridge --verbose with its log in a file: a pipe nobody reads would stop it once full.
class BridgeProcess {
 public:
  // shell: run by the shell before the daemon ("ulimit -n 32; ").
  BridgeProcess(const std::string& config, const std::string& log, const std::string& shell = "")
      : log_(log) {
    process_ = std::make_unique<ChildProcess>(
        "/bin/sh", std::vector<std::string>{
                       "-c", shell + "exec \"$0\" bridge --config \"$1\" --verbose 2>\"$2\"",
                       RAVLO_PROGRAM, config, log});
  }
  pid_t pid() const { return process_->pid(); }
  std::string Err() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  const std::string& Out() const { return process_->Out(); }
  void Pump(int ms) { process_->Pump(ms); }
  void Signal(int signal) { process_->Signal(signal); }
  int Wait(int timeoutMs) { return process_->Wait(timeoutMs); }
  bool Running() { return process_->Running(); }
  // Waits (bounded) until the log holds the text.
  bool WaitForLog(const std::string& text, size_t from = 0, int timeoutMs = 10000) {
    for (int64_t end = Ms() + timeoutMs; Ms() < end; process_->Pump(20))
      if (Err().find(text, from) != std::string::npos) return true;
    return false;
  }

 private:
  std::string log_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace ravlo::testing
