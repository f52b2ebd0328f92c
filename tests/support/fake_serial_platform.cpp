/*
 * Simulates a serial port on a FakeLine that the test owns and shares by reference, so the test
 * can set up input and failures and inspect the results. Operations other than close pass through
 * check(), which logs the call and decides whether it fails; only after success do they touch the
 * simulated line state.
 */
#include "tests/support/fake_serial_platform.h"

namespace ravlo::testing {

PlatformResult FakeSerialPlatform::check(const std::string& call) {
  line_.calls.push_back(call);
  // Tested before gone, so a call named in failing gets this plain failure even when the device
  // has vanished.
  if (line_.failing.count(call)) return PlatformResult::failure(call, 5);
  if (line_.gone && call != "open" && call != "close")
    return PlatformResult::failure(call, 5, true);
  return PlatformResult::success();
}

PlatformResult FakeSerialPlatform::open(const std::string& portName) {
  // Logged before the check, so refused attempts appear here too, while openedName keeps the last
  // name that succeeded.
  line_.openLog.push_back(portName);
  auto r = check("open");
  if (!r) return r;
  line_.open = true;
  line_.openedName = portName;
  return r;
}

PlatformResult FakeSerialPlatform::setupQueues(uint32_t, uint32_t) {
  return check("setupQueues");
}

PlatformResult FakeSerialPlatform::purge(unsigned actions) {
  auto r = check("purge");
  // The action bits are added after the check, so failing is matched against plain "purge" while
  // the log reads, for example, "purge 15".
  line_.calls.back() += ' ';
  line_.calls.back() += std::to_string(actions);
  if (r && (actions & kPurgeRxClear)) line_.incoming.clear();
  return r;
}

PlatformResult FakeSerialPlatform::getSettings(LineSettings& settings) {
  auto r = check("getSettings");
  if (r) settings = line_.settings;
  return r;
}

PlatformResult FakeSerialPlatform::setSettings(const LineSettings& settings) {
  auto r = check("setSettings");
  if (r) {
    line_.settings = settings;
    // The driver follows the control modes for the line levels.
    line_.dtr = settings.fDtrControl == 1;
    // Any control mode other than 1 leaves the level low.
    line_.rts = settings.fRtsControl == 1;
  }
  return r;
}

PlatformResult FakeSerialPlatform::clearError(uint32_t& errors, uint32_t& bytesWaiting) {
  auto r = check("clearError");
  if (r) {
    errors = line_.lineErrors;
    // Reading the errors clears them, so a second call reports 0; a failed call keeps them for
    // later.
    line_.lineErrors = 0;
    bytesWaiting = uint32_t(line_.incoming.size());
  }
  return r;
}

PlatformResult FakeSerialPlatform::modemStatus(uint32_t& bits) {
  auto r = check("modemStatus");
  if (r) bits = line_.modemBits;
  return r;
}

PlatformResult FakeSerialPlatform::escape(EscapeFunction function) {
  auto r = check("escape");
  if (!r) return r;
  switch (function) {
    case EscapeFunction::SetDtr:
      line_.dtr = true;
      break;
    case EscapeFunction::ClrDtr:
      line_.dtr = false;
      break;
    case EscapeFunction::SetRts:
      line_.rts = true;
      break;
    case EscapeFunction::ClrRts:
      line_.rts = false;
      break;
  }
  return r;
}

PlatformResult FakeSerialPlatform::read(uint8_t* buffer, uint32_t count, uint32_t& got) {
  // Set before the check so that a failed read also reports 0 bytes.
  got = 0;
  auto r = check("read");
  if (!r) return r;
  // Never waits: with 3 bytes queued and count 2 it returns 2 and leaves 1, and an empty queue is
  // a success with 0 bytes.
  while (got < count && !line_.incoming.empty()) {
    buffer[got++] = line_.incoming.front();
    line_.incoming.pop_front();
  }
  return r;
}

PlatformResult FakeSerialPlatform::writeByte(uint8_t byte) {
  auto r = check("writeByte");
  if (r) line_.written.push_back(byte);
  return r;
}

void FakeSerialPlatform::close() {
  // Bypasses check(), so closing cannot fail; settings, levels and queued bytes stay as they were.
  line_.calls.push_back("close");
  line_.open = false;
}

}  // namespace ravlo::testing
