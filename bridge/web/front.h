#pragma once
// The page's connections, held by one epoll loop of their own so that no client can hold
// anything but a descriptor and a few bytes: a request is read whole (head and body, within
// limits and a deadline) before a worker sees it, a worker only turns a whole request into a
// whole response, and the loop writes it. An event stream stays in the loop, which writes each
// change to it as it comes and lets the stream go the moment its client closes. A client that
// dribbles its head, never reads, or goes quiet is dropped at its deadline.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ravlo::bridge::web {

// What a request turned into, besides its response; set by the route while a worker runs it.
struct Outcome {
  bool stream = false;  // the request opened an event stream starting after cursor
  uint64_t cursor = 0;
  int delayMs = 0;  // the response waits this long (a wrong password)
};

struct Peer {
  std::string ip;
  int port = 0;
};

class FrontHandler {
 public:
  virtual ~FrontHandler() = default;
  // One whole request (its head and its body) to its whole response, on a worker thread.
  virtual std::string Handle(const std::string& request, const Peer& peer, Outcome& outcome) = 0;
  // The events of a stream after cursor, moving it on ("" for none), on the loop's thread.
  virtual std::string EventsAfter(uint64_t& cursor) = 0;
  // The answer to a stream refused because every slot is taken.
  virtual std::string StreamsFull() = 0;
};

struct FrontLimits {
  size_t connections = 4096;   // open at once; more are closed as soon as accepted
  size_t streams = 64;         // event streams open at once
  size_t head = 8192;          // a request's head
  size_t body = 4096;          // a request's body (a command or a login is a few dozen bytes)
  int64_t requestMs = 10000;   // a new connection's first request must be in by then
  int64_t idleMs = 5000;       // a kept-alive connection's next one
  int64_t writeMs = 10000;     // a response must be taken by then
  size_t unsent = 256 * 1024;  // a stream further behind is dropped
  int64_t heartbeatMs = 15000;
  int requestsPerConnection = 100;
  int workers = 4;
};

class HttpFront {
 public:
  HttpFront(FrontHandler& handler, FrontLimits limits = {});
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Binds host:port (0: any free port) and listens; false with why.
  bool Bind(const std::string& host, int port, std::string& why);
  int port() const { return port_; }
  void Start();
  // Closes every connection and ends the threads.
  void Stop();
  // From any thread: there are new events for the streams.
  void Wake();
  // From any thread: the event streams open now.
  size_t Streams() const { return openStreams_.load(std::memory_order_relaxed); }

 private:
  struct Connection;
  struct Job {
    uint64_t id;
    std::string request;
    Peer peer;
  };
  struct Done {
    uint64_t id;
    std::string response;
    Outcome outcome;
  };

  void Loop();
  void Work();
  void Accept();
  void Read(Connection& c);
  void Flush(Connection& c);
  void Next(Connection& c);
  void Finish(Done done);
  void Close(uint64_t id);
  void Watch(Connection& c);
  void Expire(int64_t now);
  void Stream(Connection& c);

  FrontHandler& handler_;
  FrontLimits limits_;
  int listen_ = -1;
  int epoll_ = -1;
  int wake_ = -1;
  int spare_ = -1;  // a descriptor given up to accept (and close) when none are left
  int port_ = 0;
  std::thread loop_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> eventsPending_{false};

  std::map<uint64_t, std::unique_ptr<Connection>> connections_;  // the loop's alone
  uint64_t nextId_ = 1;
  size_t streams_ = 0;
  std::atomic<size_t> openStreams_{0};  // streams_, for other threads

  std::mutex mutex_;  // the queues
  std::condition_variable queued_;
  std::deque<Job> jobs_;
  std::deque<Done> done_;
};

}  // namespace ravlo::bridge::web
