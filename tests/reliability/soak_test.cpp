// The soak: random user actions against the simulator for RAVLO_SOAK_SECONDS of real time
// (10 by default; bench/soak.sh runs it for minutes or an hour). Every frame on the line is
// the one the scheduling rules call for at its tick, every command goes out exactly twice,
// and the process's resident memory stays flat.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "tests/reliability/sim_rig.h"

#if defined(__SANITIZE_ADDRESS__)
#define RAVLO_SOAK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RAVLO_SOAK_UNDER_ASAN 1
#endif
#endif

namespace ravlo::testing {
namespace {

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return -1;
}

int SoakSeconds() {
  const char* text = std::getenv("RAVLO_SOAK_SECONDS");
  const int seconds = text ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 10;
}

TEST(Soak, RandomUserActionsAgainstTheSimulatorLoseNothingAddNothingAndKeepMemoryFlat) {
  sim::SimConfig config;
  sim::Motor twoChannels = PairedMotor(5, 1, 40);
  twoChannels.pairings.push_back({5, 2});
  sim::Motor learnable;
  learnable.programming = true;
  config.motors = {twoChannels, PairedMotor(12, 9, 80), PairedMotor(99, 16, 0), learnable};
  config.travelSeconds = 5;
  SimRig rig(config);
  ASSERT_TRUE(rig.published);
  rig.ChoosePort("COM5");
  ASSERT_TRUE(rig.comm.PortOpen());

  std::mt19937 random(20240601);
  auto pick = [&](int n) { return int(random() % uint32_t(n)); };
  ControlPanel& panel = rig.events.Panel();
  auto press = [&](int action) {
    switch (action) {
      case 0:
        panel.Label_shangMouseDown();
        panel.Label_shangMouseUp();
        break;
      case 1:
        panel.Label_tingMouseDown();
        panel.Label_tingMouseUp();
        break;
      case 2:
        panel.Label_xiaMouseDown();
        panel.Label_xiaMouseUp();
        break;
      case 3:
        panel.Label_dui_maMouseDown();
        panel.Label_dui_maMouseUp();
        break;
      case 4:
        panel.Label_shan_maMouseDown();
        panel.Label_shan_maMouseUp();
        break;
      case 5: {
        const int n = 1 + pick(4);
        panel.LimitPointMouseDown(n);
        panel.LimitPointMouseUp(n);
        break;
      }
      case 6:
        panel.Label_quan_pingMouseDown();
        panel.Label_quan_pingMouseUp();
        break;
    }
  };
  auto toggle = [&](int n) {
    panel.ChannelMouseDown(n);
    panel.ChannelMouseUp(n);
  };
  static constexpr int kIds[] = {5, 5, 5, 12, 99, 3, 0};
  std::vector<std::string> idList = {rig.state.GroupText};
  for (int id = 1; id <= 99; ++id) idList.push_back(std::to_string(id));
  rig.controls.SetItems(ControlId::ComboBox1, idList);
  rig.controls.SetItemIndex(ControlId::ComboBox1, 5);
  rig.events.ComboBox1Change();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(SoakSeconds());
  uint64_t steps = 0, actions = 0, queued = 0, commandFrames = 0, queries = 0;
  long rssAfterWarmUp = -1;
  while (std::chrono::steady_clock::now() < deadline || rig.state.CommandPending) {
    // A user action about every third step; commands only while none is on its way.
    if (pick(3) == 0 && std::chrono::steady_clock::now() < deadline) {
      ++actions;
      const int kind = pick(10);
      if (kind < 3) {
        // One more channel, or one channel alone (the selection a status query needs).
        if (kind > 0)
          for (int n = 1; n <= 16; ++n)
            if (rig.state.CurrentMask() & (1u << (n - 1))) toggle(n);
        toggle(1 + pick(16));
      } else if (kind < 4) {
        // The list holds Group and 1 to 99, so entry i is receiver i (Group for 0).
        rig.controls.SetItemIndex(ControlId::ComboBox1, kIds[pick(7)]);
        rig.events.ComboBox1Change();
      } else if (!rig.state.CommandPending) {
        press(pick(7));
        if (rig.state.CommandPending) ++queued;
      }
    }
    // What the coming tick must write, if anything: the selection of this moment.
    const bool sends = rig.StepSends();
    const bool command = rig.state.CommandPending;
    const TCommandFrame expected = MakeFrame(uint8_t(rig.state.ReceiverId), rig.state.CurrentMask(),
                                             command ? rig.state.Frame[4] : kCmdStatusQuery,
                                             command ? rig.state.Frame[5] : 0x00);
    const uint64_t heardBefore = rig.simulator->framesHeard();
    ASSERT_TRUE(rig.Step()) << "the line stalled after " << steps << " steps";
    ++steps;
    ASSERT_EQ(rig.simulator->framesHeard(), heardBefore + (sends ? 1 : 0))
        << "frames lost or extra at step " << steps;
    if (sends) {
      ASSERT_EQ(rig.simulator->heard().back().bytes, expected.bytes) << "at step " << steps;
      (command ? commandFrames : queries)++;
    }
    ASSERT_TRUE(rig.comm.PortOpen());
    // The fake window keeps every message; the product keeps none.
    rig.controls.messages.clear();
    if (steps == 2000) rssAfterWarmUp = ResidentKiB();
  }
  EXPECT_EQ(commandFrames, 2 * queued) << "every command goes out on exactly two ticks";
  EXPECT_TRUE(rig.controls.errorReports.empty());
  EXPECT_TRUE(rig.dialogs.empty());
  EXPECT_GT(queued, 0u);
  EXPECT_GT(queries, 0u);

  const long rssEnd = ResidentKiB();
  std::printf(
      "soak: %d s, %llu steps (%.1f h simulated), %llu actions, %llu commands, "
      "%llu command frames, %llu queries, resident %ld KiB -> %ld KiB\n",
      SoakSeconds(), (unsigned long long)steps, double(rig.clock.now()) / 3.6e6,
      (unsigned long long)actions, (unsigned long long)queued, (unsigned long long)commandFrames,
      (unsigned long long)queries, rssAfterWarmUp, rssEnd);
#if !defined(RAVLO_SOAK_UNDER_ASAN)
  // Under AddressSanitizer the quarantine holds freed memory back; leaks show there instead.
  ASSERT_GT(rssAfterWarmUp, 0);
  EXPECT_LT(rssEnd - rssAfterWarmUp, 1024) << "resident memory grew by 1 MiB or more";
#endif
}

}  // namespace
}  // namespace ravlo::testing
