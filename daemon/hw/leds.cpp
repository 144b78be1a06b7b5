// The front-panel LED table and the seam to the LED driver.
#include "hw/leds.h"

#include <atomic>

namespace {

// The atomics let the setters, the readers and the supervisor's push share the table without a
// lock.
struct leds_t {
  std::atomic<int> state[8];
  std::atomic<int> ok;
  std::atomic<leds_driver_t> driver;
};

leds_t leds;

} // namespace

int leds_set(int index, int state) {
  if (index < 0 || index > 7) return -1;
  leds.state[index] = state;
  return 0;
}

int leds_get(int index) { return index < 0 || index > 7 ? -1 : leds.state[index].load(); }

int leds_update() {
  // The driver is read once, so it cannot change in the middle of a push; with no driver, all
  // seven count as failed and ok drops to 0.
  leds_driver_t drv = leds.driver;
  int failed = LEDS_NUM;
  if (drv) {
    int states[LEDS_NUM];
    for (int i = 0; i < LEDS_NUM; ++i) states[i] = leds.state[i];
    failed = drv(states, LEDS_NUM);
  }
  leds.ok = failed == 0;
  return failed;
}

int leds_ok() { return leds.ok; }

void leds_set_driver(leds_driver_t driver) { leds.driver = driver; }
