#include "bridge/control/shared_port.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "codec/command_frame.h"
#include "serial/port_table.h"

namespace ravlo::bridge::control {
namespace {

namespace fs = std::filesystem;

// A client reads its replies within a tick or two. This many bytes waiting unread on its side
// mean it has stopped reading: further replies are dropped whole, before the line fills up
// and one goes out cut short, which would put every later read out of step.
constexpr size_t kUnreadLimit = 64 * 11;

std::string ErrnoText(const char* call, int error) {
  std::string text = call;
  text += ": ";
  text += std::strerror(error);
  return text;
}

// Why name could not be published: what holds it in which folder of the table, or, when
// nothing does, that the table's folder would not take it.
std::string PublishFailure(const std::string& name) {
  for (const std::string& dir : PortTableDirectories()) {
    const fs::path entry = fs::path(dir) / name;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(entry, ec);
    if (ec || !fs::exists(st)) continue;
    std::string holder = entry.string();
    if (fs::is_symlink(st)) {
      const fs::path target = fs::read_symlink(entry, ec);
      if (!ec) holder = target.string();
    }
    std::string why = name;
    why += " is taken by ";
    why += holder;
    why += " (in ";
    why += dir;
    why += ")";
    return why;
  }
  std::string why = name;
  why += " cannot be published in the port table ";
  why += PortTableDirectory();
  return why;
}

}  // namespace

SharedPort::SharedPort(std::string name, Hooks hooks)
    : name_(std::move(name)), hooks_(std::move(hooks)) {}

SharedPort::~SharedPort() {
  if (published_) UnpublishPort(name_, pty_.device());
}

bool SharedPort::Open(std::string* why, gid_t group) {
  if (pty_.IsOpen()) return true;
  auto fail = [&](std::string text) {
    if (why) *why = std::move(text);
    pty_.Close();
    return false;
  };
  TransmitterPty::Failure failure;
  if (!pty_.Open(&failure)) {
    // The slave that would not open is named by its path.
    const std::string call = std::string(failure.call) == "open" ? failure.device : failure.call;
    return fail(name_ + ": " + ErrnoText(call.c_str(), failure.error));
  }
  // The users of the transmitter may use the shared port too: their group, read and write.
  // Before the publication: a pty changed after its link was made would look stale.
  if (std::string failed; !SetGroup(group, &failed)) return fail(failed);
  if (!PublishPort(pty_.device(), name_)) return fail(PublishFailure(name_));
  published_ = true;
  input_.clear();
  lastCommand_.reset();
  return true;
}

bool SharedPort::SetGroup(gid_t group, std::string* why) {
  // Not known yet (the device is missing): the daemon's own group, never the terminals' group
  // the pty was made with.
  if (group == gid_t(-1)) group = ::getegid();
  switch (pty_.SetGroup(group)) {
    case TransmitterPty::GroupChange::Unchanged:
      return true;
    case TransmitterPty::GroupChange::Failed:
      if (why) *why = name_ + ": " + ErrnoText("fchown", errno);
      return false;
    case TransmitterPty::GroupChange::Changed:
      break;
  }
  // A pty changed after its link was made looks stale to every reader of the table: the link
  // is made again, after the change.
  if (published_ && !PublishPort(pty_.device(), name_)) {
    published_ = false;
    if (why) *why = PublishFailure(name_);
    return false;
  }
  return true;
}

void SharedPort::Service(int64_t nowMs) {
  if (!pty_.IsOpen()) return;
  // A panel killed while it held the port must not leave it "busy" for the next one.
  pty_.ClearStaleMark(nowMs);
  uint8_t chunk[256];
  for (;;) {
    // read: the byte count, 0 or -1 with errno (EAGAIN: nothing more waiting).
    const ssize_t got = ::read(pty_.master(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    input_.insert(input_.end(), chunk, chunk + got);
    // Decoded as the bytes come: what stays behind is at most the start of one frame, so the
    // buffer never holds more than a frame and a read.
    size_t pos = 0;
    while (pos < input_.size()) {
      if (input_[pos] != kFrameHeader) {
        ++pos;  // cannot start a frame
        continue;
      }
      if (input_.size() - pos < size_t(kFrameSize)) break;  // the rest has not come yet
      if (DecodeFrame(&input_[pos])) {
        HandleFrame(&input_[pos], nowMs);
        pos += kFrameSize;
      } else {
        ++pos;  // a header with a bad check: look again from the byte after it
      }
    }
    input_.erase(input_.begin(), input_.begin() + std::ptrdiff_t(pos));
  }
}

void SharedPort::HandleFrame(const uint8_t* frame, int64_t nowMs) {
  const std::optional<DecodedFrame> decoded = DecodeFrame(frame);
  if (!decoded) return;
  const link::MotorAddress motor{decoded->receiverId, decoded->mask};

  if (decoded->command == kCmdStatusQuery) {
    if (!hooks_.query) return;
    const std::optional<DecodedReply> reply = hooks_.query(motor);
    if (!reply) return;  // the motor does not answer: neither does the port
    const std::vector<uint8_t> bytes = StatusReplyBytes(motor, *reply);
    ssize_t wrote = -1;
    int error = EAGAIN;
    if (pty_.Unread() < kUnreadLimit) {
      // write: the byte count, or -1 with errno. The slave is held open, so the master takes
      // bytes with no client too; EAGAIN means its buffer is full, and the reply is dropped.
      do {
        wrote = ::write(pty_.master(), bytes.data(), bytes.size());
      } while (wrote < 0 && errno == EINTR);
      error = errno;
    }
    if (wrote == ssize_t(bytes.size())) {
      writeFailed_ = false;
    } else if (!writeFailed_) {  // logged once, until a reply goes out again
      writeFailed_ = true;
      std::string line = "shared port ";
      line += name_;
      line += ": ";
      if (wrote >= 0)
        line += "a reply went out cut short";
      else if (error == EAGAIN || error == EWOULDBLOCK)
        line += "the client reads nothing; its replies are dropped";
      else
        line += ErrnoText("write", error);
      if (hooks_.log) hooks_.log(line);
    }
    return;
  }

  // The client sends every command on two ticks in a row; the daemon's own tick does the
  // same, so the second copy is dropped here. A third copy is a new press.
  if (lastCommand_ && std::equal(frame, frame + kFrameSize, lastCommand_->bytes) &&
      nowMs - lastCommand_->atMs <= kSecondCopyWindowMs) {
    lastCommand_.reset();
    return;
  }
  LastCommand last{};
  std::copy_n(frame, kFrameSize, last.bytes);
  last.atMs = nowMs;
  lastCommand_ = last;
  if (hooks_.command) hooks_.command(motor, decoded->command, decoded->parameter);
}

std::vector<uint8_t> StatusReplyBytes(link::MotorAddress motor, const DecodedReply& reply) {
  const auto r =
      MakeReply(reply.position, reply.status,
                {motor.id, uint8_t(motor.mask & 0xFF), uint8_t(motor.mask >> 8), 0, 0, 0});
  std::vector<uint8_t> bytes(r.begin(), r.end());
  bytes.push_back(0x00);  // the trailing byte every reply ends with
  return bytes;
}

}  // namespace ravlo::bridge::control
