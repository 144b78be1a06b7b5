// LED driver (TCA6507).
#include "hw/tca6507.h"

#include "hw/gpio.h"
#include "hw/i2c_emul.h"
#include "hw/leds.h"
#include "log/log.h"

#include <atomic>

namespace {

constexpr uint8_t AUTO_INCREMENT = 0x10;

std::atomic<i2c_t*> led_bus{nullptr};

// Pushes the table in one transfer; the number of failed writes.
int push(const int* states, int num) {
  // Without a bound bus, every LED counts as a failed write.
  i2c_t* bus = led_bus.load();
  if (!bus) return num;
  uint8_t sel[3];
  tca6507_masks(states, num, sel);
  // The first byte has the auto-increment bit, so the three select bytes go to consecutive
  // registers in one write.
  uint8_t msg[4] = {AUTO_INCREMENT, sel[0], sel[1], sel[2]};
  // A failed write counts all num LEDs as failed.
  if (i2c_write(bus, BOARD_ADDR_TCA6507, msg, 4) != 0) return num;
  return 0;
}

} // namespace

void tca6507_masks(const int* states, int num, uint8_t select[3]) {
  select[0] = select[1] = select[2] = 0;
  // At most eight LEDs fit in the one-byte masks; entries past that are ignored.
  for (int i = 0; i < num && i < 8; ++i) {
    uint8_t bit = (uint8_t)(1u << i);
    switch (states[i]) {
    case LED_ON:
      select[2] |= bit;
      break;
    // Blink bank 1 sets all three masks; it falls through to add the bits it shares with bank 0.
    case LED_BLINK1:
      select[0] |= bit;
      [[fallthrough]];
    case LED_BLINK0:
      select[2] |= bit;
      select[1] |= bit;
      break;
    // Off and unknown states leave every mask bit clear.
    default:
      break;
    }
  }
}

int tca6507_init(i2c_t* bus) {
  int en = gpio_get_no("LED_EN");
  if (en < 0) {
    log_error("LED enable pin not found!\n");
    return -1;
  }
  // The enable line is raised before the driver is bound, so the first push reaches a powered
  // chip.
  gpio_pin_set(en, 1);
  led_bus = bus;
  leds_set_driver(push);
  return 0;
}

void tca6507_shut() {
  // The driver is removed before the bus is cleared, so no new push starts on a cleared bus.
  leds_set_driver(nullptr);
  led_bus = nullptr;
}
