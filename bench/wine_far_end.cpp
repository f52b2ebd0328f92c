// The far end of the installed Windows panel's COM port, for bench/wine.sh: a pseudo-terminal
// that Wine maps to a COM port. Every status query is answered with a still motor at 50 %.
// Prints "pty PATH" first, then takes commands on standard input, one a line:
//   ticks N    waits for N status queries in a row and prints their median period
//   clicks N   N clicks of the first mouse button (XTest, on $DISPLAY; the pointer already on
//              Up), one every 620 ms so that the click falls at a new phase of the 150 ms tick
//              each time, and prints the p99 and the median from the moment the press is sent
//              to the X server to the last byte of the first command frame that follows
//   quit
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_util.h"

// After the project's headers: Xlib's macros (None, Status) would change them.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace ravlo::bench {
namespace {

void Ticks(QueryResponder& line, int count) {
  line.TakeQueries();
  std::vector<int64_t> times;
  const int64_t deadline = NowNs() + int64_t(count + 20) * 200'000'000;
  while (int(times.size()) < count + 1 && NowNs() < deadline) {
    SleepUntilNs(NowNs() + 50'000'000);
    for (auto& [id, queries] : line.TakeQueries())
      times.insert(times.end(), queries.begin(), queries.end());
  }
  if (int(times.size()) < count + 1) {
    std::printf("wine_tick_period_median_ms: only %zu status queries came\n", times.size());
    return;
  }
  times.resize(size_t(count) + 1);
  const double median = Percentile(PeriodsMs(times), 50);
  std::printf("%s\n", FigureLine("wine_tick_period_median_ms", median, "ms", "150 ± 1",
                                 median >= 149 && median <= 151, 2)
                          .c_str());
}

void Clicks(QueryResponder& line, int count) {
  Display* display = XOpenDisplay(nullptr);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!display || !XTestQueryExtension(display, &event, &error, &major, &minor)) {
    std::printf("wine_command_to_wire_ms: no X display with the XTest extension\n");
    if (display) XCloseDisplay(display);
    return;
  }
  std::vector<double> latencies;
  int lost = 0;
  for (int k = 0; k < count; ++k) {
    const size_t before = line.CommandTimes().size();
    const int64_t sent = NowNs();
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XFlush(display);
    SleepUntilNs(sent + 30'000'000);  // a hand's click: the release a moment later
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    const int64_t deadline = sent + 1'000'000'000;
    bool heard = false;
    while (NowNs() < deadline) {
      const std::vector<int64_t> commands = line.CommandTimes();
      if (commands.size() > before) {
        latencies.push_back(double(commands[before] - sent) / 1e6);
        heard = true;
        break;
      }
      SleepUntilNs(NowNs() + 1'000'000);
    }
    if (!heard) ++lost;
    // The command goes out on two ticks; the next click comes at another phase of the tick.
    SleepUntilNs(sent + 620'000'000);
  }
  XCloseDisplay(display);
  if (latencies.empty()) {
    std::printf("wine_command_to_wire_ms: no click reached the line (%d lost)\n", lost);
    return;
  }
  const double p99 = Percentile(latencies, 99);
  std::printf(
      "%s\n",
      FigureLine("wine_command_to_wire_ms p99", p99, "ms", "<= 160", p99 <= 160, 1).c_str());
  std::printf("wine_command_to_wire_ms median %.1f ms (%zu clicks, %d without a frame)\n",
              Percentile(latencies, 50), latencies.size(), lost);
}

}  // namespace
}  // namespace ravlo::bench

int main() {
  using namespace ravlo::bench;
  RawPty pty = OpenRawPty();
  QueryResponder line(pty.master, QueryResponder::Moving::SamePosition);
  std::printf("pty %s\n", pty.slavePath.c_str());
  std::fflush(stdout);
  std::string word;
  int count = 0;
  while (std::cin >> word && word != "quit") {
    if (!(std::cin >> count) || count < 1) break;
    if (word == "ticks") Ticks(line, count);
    if (word == "clicks") Clicks(line, count);
    std::printf("done\n");
    std::fflush(stdout);
  }
  ClosePty(pty);
  return 0;
}
