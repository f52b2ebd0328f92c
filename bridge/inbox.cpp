#include "bridge/inbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace ravlo::bridge {

bool Handover::Claim() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stage_ != Stage::Waiting) return false;
  stage_ = Stage::Claimed;
  return true;
}

void Handover::Answer(const bridge::Answer& answer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
    stage_ = Stage::Answered;
  }
  changed_.notify_all();
}

Answer Handover::Wait(std::chrono::milliseconds limit, const std::string& timedOut) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return stage_ != Stage::Waiting; });
  if (stage_ == Stage::Waiting) {
    stage_ = Stage::Withdrawn;
    return timedOut;
  }
  // Claimed: the loop is answering it right now.
  changed_.wait(lock, [&] { return stage_ == Stage::Answered; });
  return answer_;
}

Inbox::Inbox() {
  int fds[2];
  // pipe2: 0, or -1 with errno.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
  read_ = fds[0];
  write_ = fds[1];
}

Inbox::~Inbox() {
  ::close(read_);
  ::close(write_);
}

bool Inbox::Push(Event event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    events_.push_back(std::move(event));
  }
  const char byte = 1;
  // write: the count, or -1; a full pipe is readable already, so nothing is lost.
  (void)!::write(write_, &byte, 1);
  return true;
}

std::vector<Event> Inbox::Take() {
  char drain[64];
  // read: the count, 0 or -1 (EAGAIN once the pipe is empty).
  while (::read(read_, drain, sizeof drain) > 0) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Event> taken;
  taken.swap(events_);
  return taken;
}

std::vector<Event> Inbox::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  std::vector<Event> taken;
  taken.swap(events_);
  return taken;
}

}  // namespace ravlo::bridge
