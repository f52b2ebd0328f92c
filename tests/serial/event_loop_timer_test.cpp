// The event-loop timer on a real Qt loop that is held up now and then, as on a loaded machine.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <thread>
#include <vector>

#include "serial/timer.h"

namespace ravlo {
namespace {

double SteadyMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The rule itself, in steps of a millisecond: on time or up to the slack late keeps the grid.
TEST(TickGrid, ALateTickMovesTheGridOnAndAStallIsNotMadeUp) {
  struct Case {
    int64_t due, ran, next;
  };
  const Case cases[] = {
      {150, 150, 300},   {150, 149, 300}, {150, 155, 300},  // on time, early, the slack: the grid
      {150, 156, 306},   {150, 210, 360},                   // late: 150 from the late tick
      {150, 5000, 5150},                                    // a stall: one tick, not a burst
  };
  for (const Case& c : cases)
    EXPECT_EQ(NextTickDue(c.due, c.ran, 150, kTickSlackMs), c.next) << c.due << " " << c.ran;
}

// The loop is held up for 60 ms just before every third tick. A periodic timer would then fire
// late and catch up with a tick 90 ms after it; this one never fires closer than 140 ms.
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
