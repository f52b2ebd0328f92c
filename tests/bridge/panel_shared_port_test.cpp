// The real panel on the daemon's shared port: the built ravlo-sim on a pseudo-terminal
// (COM5), the built `ravlo bridge` on it publishing COM6, and the built panel on a virtual X
// display, driven with real X input (xdotool) and read from the screen: the position
// pointer is found on the window's pixels where the panel draws it (339 + 2 x percent).
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process/daemon_processes.h"
#include "tests/support/pty.h"

namespace ravlo::testing {
namespace {

namespace fs = std::filesystem;

// Where the pointer stands on the window: its picture's left edge is 339 + 2 x percent, its
// top 164, and it is 15 x 17 pixels, every one opaque.
constexpr int kPointerLeftAtZero = 339, kPointerTop = 164, kPointerWidth = 15, kPointerHeight = 17;
constexpr int kBandWidth = 2 * 100 + kPointerWidth;

void Pause(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Result Run(const std::string& program, const std::vector<std::string>& args) {
  return RunProgram(program, args, 15000);
}

// The panel under Xvfb, seen and driven through the X server only.
class PanelOnX {
 public:
  bool Start(std::string* why) {
    // -displayfd 1: Xvfb picks a free display and writes its number on stdout.
    xvfb_ = std::make_unique<ChildProcess>(
        RAVLO_XVFB, std::vector<std::string>{"-displayfd", "1", "-noreset", "-screen", "0",
                                             "1024x768x24", "-nolisten", "tcp"});
    if (!xvfb_->WaitForOutput("\n", 10000)) return Fail(why, "Xvfb gave no display");
    std::string display = ":";
    display += xvfb_->Out().substr(0, xvfb_->Out().find('\n'));
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    panel_ = std::make_unique<ChildProcess>(RAVLO_PANEL_PROGRAM, std::vector<std::string>{});
    for (int64_t end = Ms() + 15000; Ms() < end && window_.empty(); Pause(50)) {
      const Result r = Run(RAVLO_XDOTOOL, {"search", "--onlyvisible", "--pid",
                                           std::to_string(panel_->pid()), "--name", "^Ravlo"});
      std::istringstream(r.out) >> window_;
      if (!panel_->Running()) break;
    }
    if (window_.empty())
      return Fail(why, std::string("the panel showed no window: ") += PanelErr());
    Pause(500);  // let the first paint finish
    return true;
  }
  // A click at a point of the window, as a mouse would.
  void Click(int x, int y, int pauseMs = 500) {
    Run(RAVLO_XDOTOOL,
        {"mousemove", "--window", window_, std::to_string(x), std::to_string(y), "click", "1"});
    Pause(pauseMs);  // time for the panel to take it
  }
  // Keys to whatever has the keyboard, through the X server as a keyboard types them.
  void Type(const std::string& text) {
    Run(RAVLO_XDOTOOL, {"type", text});
    Pause(300);
  }
  void Key(const std::string& key) {
    Run(RAVLO_XDOTOOL, {"key", key});
    Pause(300);
  }
  void MoveAway() { Run(RAVLO_XDOTOOL, {"mousemove", "1010", "760"}); }
  // The percent the position pointer shows, or nullopt when it is not shown.
  std::optional<int> PointerPercent() {
    const std::string& pointer = PointerPixels();
    const Result band = Run(
        RAVLO_IMPORT, {"-window", window_, "-crop",
                       std::to_string(kBandWidth) + "x" + std::to_string(kPointerHeight) + "+" +
                           std::to_string(kPointerLeftAtZero) + "+" + std::to_string(kPointerTop),
                       "-depth", "8", "rgb:-"});
    if (band.out.size() != size_t(kBandWidth * kPointerHeight * 3) ||
        pointer.size() != size_t(kPointerWidth * kPointerHeight * 3))
      return std::nullopt;
    for (int percent = 0; percent <= 100; ++percent) {
      bool match = true;
      for (int y = 0; y < kPointerHeight && match; ++y)
        match = band.out.compare(size_t((y * kBandWidth + 2 * percent) * 3), kPointerWidth * 3,
                                 pointer, size_t(y * kPointerWidth * 3), kPointerWidth * 3) == 0;
      if (match) return percent;
    }
    return std::nullopt;
  }
  // Waits (bounded) until the pointer shows what the condition wants; the last reading.
  std::optional<int> WaitForPointer(const std::function<bool(std::optional<int>)>& wanted,
                                    int timeoutMs = 15000) {
    std::optional<int> seen = PointerPercent();
    for (int64_t end = Ms() + timeoutMs; !wanted(seen) && Ms() < end; Pause(100))
      seen = PointerPercent();
    return seen;
  }
  bool Screenshot(const std::string& file) {
    return Run(RAVLO_IMPORT, {"-window", "root", file}).code == 0 && fs::exists(file);
  }
  std::string PanelErr() {
    panel_->Pump(0);
    return panel_->Err();
  }

 private:
  static bool Fail(std::string* why, const std::string& text) {
    *why = text;
    return false;
  }
  // The pointer's picture as the panel draws it.
  static const std::string& PointerPixels() {
    static const std::string pixels =
        Run(RAVLO_CONVERT, {RAVLO_POINTER_PICTURE, "-depth", "8", "rgb:-"}).out;
    return pixels;
  }

  std::unique_ptr<ChildProcess> xvfb_, panel_;
  std::string window_;
};

// A folder of the test's own for the daemon's config and log, removed at the end.
struct WorkDir {
  WorkDir() {
    std::string pattern = (fs::temp_directory_path() / "ravlo-shared-port-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~WorkDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  std::string path;
};

std::string ArtifactsDir() {
  const char* dir = std::getenv("RAVLO_TEST_ARTIFACTS");
  const std::string path = dir && *dir ? dir : RAVLO_DEFAULT_ARTIFACTS;
  fs::create_directories(path);
  return path;
}

TEST(PanelOnSharedPort, ThePanelDrivesAndWatchesTheMotorThroughTheDaemon) {
  ScopedPortTable table;  // the simulator's COM5 and the daemon's COM6, nothing else
  Simulator sim("COM5", {"--motor", "5:1@30", "--limits", "5:1=25,60"});
  WorkDir work;
  ASSERT_FALSE(work.path.empty());
  const std::string config = work.path + "/bridge.yaml";
  WriteFile(config, "port: COM5\nshared_port: COM6\nbridge_id: hall\n");
  BridgeProcess bridge(config, work.path + "/bridge.log");
  const fs::path shared = fs::path(table.directory()) / "COM6";
  for (int64_t end = Ms() + 10000; Ms() < end && !fs::is_symlink(shared);) bridge.Pump(50);
  ASSERT_TRUE(fs::is_symlink(shared)) << "the daemon published no COM6:\n" << bridge.Err();

  // COM6 in "CommPort Select" (typed into the open list, which finds the row whatever serial
  // hardware the machine lists before it), receiver 5 in "ID Select"; channel 1 is chosen
  // from the start.
  PanelOnX panel;
  std::string why;
  ASSERT_TRUE(panel.Start(&why)) << why;
  panel.Click(564, 100);  // the port list's arrow
  panel.Type("COM6");
  panel.Key("Return");
  panel.Click(255, 100);  // the ID list's arrow
  panel.Click(120, 223);  // its row "5"
  panel.MoveAway();

  // The daemon's state of the motor reaches the panel: 30 %.
  EXPECT_EQ(panel.WaitForPointer([](auto p) { return p == 30; }), 30)
      << panel.PanelErr() << bridge.Err();
  ASSERT_TRUE(sim.Commands().empty());  // the panel's queries went no further than the daemon
  EXPECT_TRUE(panel.Screenshot(ArtifactsDir() + "/panel-shared-port-30.png"));

  // Up: the panel sends it on two ticks, the daemon takes it once and sends it on two of its
  // own; the pointer follows the motor to the open end.
  panel.Click(455, 275, 0);
  std::vector<int> trail{30};
  for (int64_t end = Ms() + 15000; Ms() < end;) {
    const std::optional<int> at = panel.PointerPercent();
    if (at && trail.back() != *at) trail.push_back(*at);
    if (at == 0) break;
    Pause(50);
  }
  panel.MoveAway();
  std::string trailText = "the pointer went";
  for (int p : trail) (trailText += " ") += std::to_string(p);
  SCOPED_TRACE(trailText);
  std::printf("%s\n", trailText.c_str());
  EXPECT_EQ(trail.back(), 0);
  EXPECT_TRUE(std::is_sorted(trail.rbegin(), trail.rend()));  // never back towards the end
  Pause(1000);                                                // any further copies would be in
  EXPECT_EQ(sim.Commands(), (std::vector<std::string>{"receiver 5, channels 1: Up",
                                                      "receiver 5, channels 1: Up (again)"}))
      << sim.Log();
  EXPECT_NE(sim.Log().find("motor 5:1 stopped at 0 %"), std::string::npos) << sim.Log();
  const std::string picture = ArtifactsDir() + "/panel-shared-port.png";
  EXPECT_TRUE(panel.Screenshot(picture));
  std::printf("screenshot: %s\n", picture.c_str());

  // The motor stops answering: the daemon gives the panel no replies either, and the panel's
  // watchdog hides the position as it does on a real line. Answers again: it comes back.
  ASSERT_TRUE(sim.Command("fault drop-replies on"));
  const int64_t faultAt = Ms();
  EXPECT_EQ(panel.WaitForPointer([](auto p) { return !p; }), std::nullopt) << bridge.Err();
  std::printf("the position was hidden %lld ms after the replies stopped\n",
              static_cast<long long>(Ms() - faultAt));
  ASSERT_TRUE(sim.Command("fault drop-replies off"));
  EXPECT_EQ(panel.WaitForPointer([](auto p) { return p == 0; }), 0) << bridge.Err();

  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(5000), 0) << bridge.Err();
  EXPECT_FALSE(fs::exists(fs::symlink_status(shared)));  // withdrawn on the way out
}

}  // namespace
}  // namespace ravlo::testing
