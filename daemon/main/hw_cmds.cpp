// The hardware supervisor's callbacks and link commands.
#include "main/hw_cmds.h"

#include "comm/broadcast.h"
#include "comm/r52_bulk.h"
#include "comm/r52_cmds.h"
#include "comm/r52_events.h"
#include "etc/screenshot.h"
#include "main/heartbeat.h"

#include <linux/input.h>

namespace {

// The heartbeat keeps only the first termination request, so if a stop or reboot was already asked
// for, this only wakes the main thread and the process still ends the earlier way.
void cb_power_off(int) { heartbeat_terminate(TERM_POWER_OFF); }

// The dispatcher guarantees at least 4 payload bytes. Any nonzero value switches the GPS on, and a
// nonzero result from the hardware layer becomes error 1.
void R52_Proc_SetGpsPower(const R52_request_t* r) {
  uint32_t on = R52_payload_as<uint32_t>(r);
  int rc = hw_set_gps_power(&hw, on != 0);
  R52_Reply(r, nullptr, 0, rc == 0 ? 0 : 1);
}

void R52_Proc_GetMotionSensorData(const R52_request_t* r) {
  hw_readings_t h;
  hw_get(&hw, &h);
  const motionsensor_t& m = h.motionsens_data;
  // The validity flag goes first, and the temperature is cast to unsigned, so a negative reading
  // arrives wrapped.
  R52_motion_sensor w = {(uint32_t)h.motionsens_ok, m.acc_x, m.acc_y, m.acc_z, m.gyr_x, m.gyr_y, m.gyr_z,
                         m.mag_x, m.mag_y, m.mag_z, (uint32_t)m.temp};
  R52_Reply(r, &w, sizeof w);
}

// Builds the image straight into the transmit buffer, bounded by RLK_TX_BUFFER_SIZE. A failed
// capture returns -1 and leaves size and count untouched.
int prepare_screenshot(const R52_tx_buff_prepare_req*, uint8_t* buf, uint32_t* size, uint32_t* count) {
  size_t len = 0;
  if (screenshot_make(buf, &len, RLK_TX_BUFFER_SIZE) != 0) return -1;
  *size = (uint32_t)len;
  *count = 0;
  return 0;
}

} // namespace

void cb_uinput_key(int type, int code, int value, int) {
  if (type != EV_KEY) return;
  bool arrow = code == KEY_UP || code == KEY_DOWN || code == KEY_LEFT || code == KEY_RIGHT;
  // Value 1 is a press and 2 an autorepeat. Releases are always dropped, and Enter is sent on its
  // press only, never on a repeat.
  if ((arrow && (value == 1 || value == 2)) || (code == KEY_ENTER && value == 1))
    R52_Send_Keyboard_Event(code, broadcast_write, 0);
}

void cb_light_sensor_event(int mono, int) { R52_Send_Light_Sensor_Event(mono, broadcast_write, 0); }

hw_callbacks_t hw_cmds_callbacks() {
  // Zero-initialised, so any callback not set here stays null.
  hw_callbacks_t cb = {};
  cb.key = cb_uinput_key;
  cb.light = cb_light_sensor_event;
  cb.power_off = cb_power_off;
  cb.is_dying = power_is_dying;
  return cb;
}

void hw_cmds_register() {
  R52_Cmds_Register(R52_CMD_SET_GPS_POWER, R52_Proc_SetGpsPower, 4);
  R52_Cmds_Register(R52_CMD_GET_MOTION_SENSOR_DATA, R52_Proc_GetMotionSensorData, 0);
  R52_tx_register(R52_TXB_SCREENSHOT, prepare_screenshot);
}
