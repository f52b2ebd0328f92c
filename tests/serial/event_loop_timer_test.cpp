// The event-loop timer on a real Qt loop that is held up now and then, as on a loaded machine.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <thread>
#include <vector>

#include "timing/timer.h"

namespace ravlo {
namespace {

double SteadyMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The grid itself, in milliseconds: a tick up to the slack late keeps it, a later one is made
// up 5 ms a tick, and a stall of a whole tick or more is not made up at all.
TEST(TickGrid, ALateTickIsMadeUpALittleAtATimeAndAStallNotAtAll) {
  struct Case {
    int64_t ran, next;
  };
  const Case cases[] = {
      {0, 150},     {152, 300},   {305, 450},  // on time, then within the slack
      {470, 615},   {615, 760},   {760, 905},  // 20 ms late: made up 5 ms a tick
      {905, 1050},  {1050, 1200},              // on the grid again
      {1400, 1550}, {1550, 1700},              // a stall over a tick: the grid moves on
  };
  TickGrid grid;
  grid.Start(0);
  for (const Case& c : cases) {
    EXPECT_EQ(grid.Next(c.ran, 150, kTickSlackMs), c.next) << "ran at " << c.ran;
    EXPECT_EQ(grid.due(), c.next);
  }
}

// The loop is held up for 60 ms just before every third tick. A periodic timer would then fire
// late and catch up with a tick 90 ms after it; this one never fires closer than 145 ms.
TEST(EventLoopTimer, TicksHeldUpByABusyLoopNeverComeCloserThanTheTickAllows) {
  int argc = 1;
  char name[] = "event_loop_timer_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  auto timers = createEventLoopTimerSource();
  std::vector<double> fired;
  QTimer blocker;
  blocker.setSingleShot(true);
  QObject::connect(&blocker, &QTimer::timeout,
                   [] { std::this_thread::sleep_for(std::chrono::milliseconds(60)); });
  auto tick = timers->createTimer([&] {
    fired.push_back(SteadyMs());
    if (fired.size() % 3 == 0) blocker.start(140);
    if (fired.size() == 12) app.quit();
  });
  tick->setInterval(150);
  tick->setEnabled(true);
  QTimer::singleShot(10000, &app, [&] { app.quit(); });  // bounded, whatever happens
  app.exec();
  ASSERT_EQ(fired.size(), 12u);
  for (size_t i = 1; i < fired.size(); ++i)
    EXPECT_GE(fired[i] - fired[i - 1], 150.0 - kTickSlackMs) << "tick " << i;
  EXPECT_EQ(tick->interval(), 150);
}

}  // namespace
}  // namespace ravlo
