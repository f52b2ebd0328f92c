#pragma once
// The panel (real TComm on the system's serial layer, the protocol handlers, FormEvents with
// a property-table window) against the simulator on a pseudo-terminal found through a
// temporary port table. Both clocks move only when the test steps them. The serial layer is
// wrapped so a test can see every call and every byte read.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/status_reply.h"
#include "protocol/controller_state.h"
#include "protocol/panel_context.h"
#include "protocol/status_replies.h"
#include "protocol/transmit_tick.h"
#include "serial/port_table.h"
#include "serial/serial_platform.h"
#include "serial/tcomm.h"
#include "sim/port_publication.h"
#include "sim/simulator.h"
#include "tests/support/fake_controls.h"
#include "tests/support/manual_clock.h"
#include "tests/support/pty.h"
#include "ui/form_events.h"

namespace ravlo::testing {

// What passed through the serial layer.
struct SerialLog {
  uint64_t calls = 0;  // every call, open or not
  uint64_t reads = 0;  // reads that returned bytes
  uint64_t bytesRead = 0;
  std::vector<uint8_t> lastRead;  // the bytes of the latest read that returned some
  uint64_t failures = 0;          // failed calls (a pty has no modem lines to read)
};

class RecordingPlatform final : public SerialPlatform {
 public:
  RecordingPlatform(std::unique_ptr<SerialPlatform> inner, SerialLog& log)
      : inner_(std::move(inner)), log_(log) {}
  PlatformResult open(const std::string& n) override { return note(inner_->open(n)); }
  bool isOpen() const override { return inner_->isOpen(); }
  PlatformResult setupQueues(uint32_t i, uint32_t o) override {
    return note(inner_->setupQueues(i, o));
  }
  PlatformResult purge(unsigned a) override { return note(inner_->purge(a)); }
  PlatformResult getSettings(LineSettings& s) override { return note(inner_->getSettings(s)); }
  PlatformResult setSettings(const LineSettings& s) override {
    return note(inner_->setSettings(s));
  }
  PlatformResult clearError(uint32_t& e, uint32_t& w) override {
    return note(inner_->clearError(e, w));
  }
  PlatformResult modemStatus(uint32_t& b) override { return note(inner_->modemStatus(b)); }
  PlatformResult escape(EscapeFunction f) override { return note(inner_->escape(f)); }
  PlatformResult read(uint8_t* buffer, uint32_t count, uint32_t& got) override {
    PlatformResult r = note(inner_->read(buffer, count, got));
    if (r && got > 0) {
      ++log_.reads;
      log_.bytesRead += got;
      log_.lastRead.assign(buffer, buffer + got);
    }
    return r;
  }
  PlatformResult writeByte(uint8_t b) override { return note(inner_->writeByte(b)); }
  void close() override {
    ++log_.calls;
    inner_->close();
  }

 private:
  PlatformResult note(PlatformResult r) {
    ++log_.calls;
    if (!r) ++log_.failures;
    return r;
  }
  std::unique_ptr<SerialPlatform> inner_;
  SerialLog& log_;
};

class SimRig {
 public:
  static constexpr int kStepMs = 50;  // every poll (100 ms) and tick (150 ms) falls on a step

  explicit SimRig(sim::SimConfig config, const std::string& portName = "COM5")
      : portName_(portName) {
    SetKernelTree(
        {"/nonexistent-sysfs", "/nonexistent-proc", "/nonexistent-dev"});  // only the table's ports
    simulator = std::make_unique<sim::Simulator>(std::move(config), 0);
    published = publication.publish(simulator->slavePath(), portName);
    simulator->onReplug = [this](const std::string&, const std::string& now) {
      publication.move(now);
    };
    state.SetStartValues();
    controls.SetText(ControlId::ComboBox1, state.GroupText);
    comm.OnReceiveData = [this](TComm&) { Comm1ReceiveData(ctx); };
    timer1 = clock.createTimer([this] {
      ++ticks;
      Timer1Timer(ctx);
    });
    timer1->setInterval(kTickIntervalMs);
    timer1->setEnabled(true);
    ctx.timer1 = timer1.get();
  }
  ~SimRig() { SetKernelTree({}); }

  // Chooses name in the port list the way the user does (errors go to the error report).
  void ChoosePort(const std::string& name) {
    controls.SetItems(ControlId::ComboBox2, {"OFF", name});
    controls.SetItemIndex(ControlId::ComboBox2, 1);
    events.ComboBox2Change();
  }
  // Types an ID into the receiver ID box and picks channel n alone.
  void ChooseReceiver(int id, int channel) {
    controls.SetText(ControlId::ComboBox1, std::to_string(id));
    events.ComboBox1Change();
    state.CurrentMask() = 0;
    events.Panel().ChannelMouseDown(channel);
    events.Panel().ChannelMouseUp(channel);
  }

  // Whether the coming step's tick writes a frame.
  bool StepSends() const {
    const bool ticks = (clock.now() + kStepMs) % kTickIntervalMs == 0;
    return ticks && comm.PortOpen() && state.PortReady &&
           (state.CommandPending || (state.ReceiverId != 0 && state.CurrentMask() != 0 &&
                                     CountChannelsForQuery(state.CurrentMask()) < 2));
  }

  // One step of both clocks: the panel polls and ticks, the simulator hears what was written
  // and its answer is in the panel's queue before the next poll. False when the line stalled.
  bool Step() {
    const bool sends = StepSends();
    clock.advance(kStepMs);
    if (!simulator->plugged()) return true;
    const size_t waiting = simulator->panelInputWaiting();
    const uint64_t before = simulator->bytesWritten();
    simulator->pump(clock.now());
    if (sends && comm.PortOpen()) ++framesExpected;
    while (simulator->framesHeard() < framesExpected)
      if (!simulator->receive(2000)) return false;
    return simulator->waitForPanelInput(waiting + size_t(simulator->bytesWritten() - before), 2000);
  }
  bool Run(int ms) {
    for (int t = 0; t < ms; t += kStepMs)
      if (!Step()) return false;
    return true;
  }

  // Everything that reached the user: message boxes, error reports, the component's dialogs.
  size_t UserMessages() const {
    return controls.messages.size() + controls.errorReports.size() + dialogs.size();
  }

  ScopedPortTable table;
  std::string portName_;
  std::unique_ptr<sim::Simulator> simulator;
  sim::PortPublication publication;
  bool published = false;
  ManualClock clock;
  FakeControls controls;
  TControllerState state;
  std::vector<std::string> dialogs;
  SerialLog log;
  TComm comm{
      clock, std::make_unique<RecordingPlatform>(createSystemSerialPlatform(), log),
      CommHooks{[this](const std::string& text) { dialogs.push_back(text); }, [] {}, {}, {}}};
  PanelContext ctx{state, comm, controls, nullptr};
  FormEvents events{ctx};
  std::unique_ptr<Timer> timer1;
  uint64_t framesExpected = 0;
  int64_t ticks = 0;
};

inline sim::Motor PairedMotor(uint8_t id, int channel, double position) {
  sim::Motor m;
  m.pairings = {{id, channel}};
  m.position = position;
  m.limitPoints = {uint8_t(25), uint8_t(60), std::nullopt, std::nullopt};
  return m;
}

}  // namespace ravlo::testing
