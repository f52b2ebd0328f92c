#pragma once
// A port that notes when each whole frame was handed to the operating system: the frame's
// seventh byte written. On a loaded machine a pseudo-terminal passes bytes on late and
// unevenly (a kernel worker does it), so the far end's times measure the machine; these
// measure the program.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "codec/command_frame.h"
#include "serial/serial_platform.h"

namespace ravlo::bench {

// A port that passes every call on to another; the probes below override what they time.
class ForwardingLine : public SerialPlatform {
 public:
  explicit ForwardingLine(std::unique_ptr<SerialPlatform> inner) : inner_(std::move(inner)) {}
  PlatformResult open(const std::string& name) override { return inner_->open(name); }
  bool isOpen() const override { return inner_->isOpen(); }
  PlatformResult setupQueues(uint32_t in, uint32_t out) override {
    return inner_->setupQueues(in, out);
  }
  PlatformResult purge(unsigned actions) override { return inner_->purge(actions); }
  PlatformResult getSettings(LineSettings& s) override { return inner_->getSettings(s); }
  PlatformResult setSettings(const LineSettings& s) override { return inner_->setSettings(s); }
  PlatformResult clearError(uint32_t& errors, uint32_t& waiting) override {
    return inner_->clearError(errors, waiting);
  }
  PlatformResult modemStatus(uint32_t& bits) override { return inner_->modemStatus(bits); }
  PlatformResult escape(EscapeFunction f) override { return inner_->escape(f); }
  PlatformResult read(uint8_t* buffer, uint32_t count, uint32_t& got) override {
    return inner_->read(buffer, count, got);
  }
  PlatformResult writeByte(uint8_t byte) override { return inner_->writeByte(byte); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<SerialPlatform> inner_;
};

class TimedLine final : public ForwardingLine {
 public:
  using ForwardingLine::ForwardingLine;
  PlatformResult writeByte(uint8_t byte) override {
    const PlatformResult r = ForwardingLine::writeByte(byte);
    if (++written_ % kFrameSize == 0) frames_.push_back(NowNs());
    return r;
  }

  // NowNs() of each frame's last byte handed over, so far.
  const std::vector<int64_t>& FrameTimes() const { return frames_; }

 private:
  uint64_t written_ = 0;
  std::vector<int64_t> frames_;
};

}  // namespace ravlo::bench
