#pragma once
// A serial platform layer that keeps everything in memory: what was written, what waits to
// be read, the line settings and the DTR/RTS levels. For the effects a pseudo-terminal
// cannot show (line levels, driver failures); everything else is tested on a real pty.
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "serial/serial_platform.h"

namespace ravlo::testing {

struct FakeLine {
  bool open = false;
  std::string openedName;
  std::vector<std::string> openLog;  // every name open() was called with
  std::vector<uint8_t> written;      // every byte written, in order
  std::deque<uint8_t> incoming;      // bytes waiting in the receive queue
  LineSettings settings;
  bool dtr = false, rts = false;
  uint32_t modemBits = 0;
  uint32_t lineErrors = 0;
  std::vector<std::string> calls;  // the platform calls in order ("purge 15", "setSettings")
  std::set<std::string> failing;   // names of calls that fail ("open", "setupQueues", ...)
  bool gone = false;               // the device vanished: reads and queries fail for good
};

class FakeSerialPlatform final : public SerialPlatform {
 public:
  explicit FakeSerialPlatform(FakeLine& line) : line_(line) {}
  PlatformResult open(const std::string& portName) override;
  bool isOpen() const override { return line_.open; }
  PlatformResult setupQueues(uint32_t in, uint32_t out) override;
  PlatformResult purge(unsigned actions) override;
  PlatformResult getSettings(LineSettings& settings) override;
  PlatformResult setSettings(const LineSettings& settings) override;
  PlatformResult clearError(uint32_t& errors, uint32_t& bytesWaiting) override;
  PlatformResult modemStatus(uint32_t& bits) override;
  PlatformResult escape(EscapeFunction function) override;
  PlatformResult read(uint8_t* buffer, uint32_t count, uint32_t& got) override;
  PlatformResult writeByte(uint8_t byte) override;
  void close() override;

 private:
  PlatformResult check(const std::string& call);
  FakeLine& line_;
};

}  // namespace ravlo::testing
