// Link commands of the system. Restart and power-off answer before the
// heartbeat begins the shutdown, so the client learns that it was taken.
#include "main/system_cmds.h"

#include "comm/broadcast.h"
#include "comm/r52_cmds.h"
#include "comm/r52_events.h"
#include "etc/params.h"
#include "etc/timeutil.h"
#include "hw/display.h"
#include "hw/hw.h"
#include "hw/leds.h"
#include "log/log.h"
#include "main/heartbeat.h"
#include "main/versions.h"

#include <cstring>

namespace {

void R52_Proc_GetVersions(const R52_request_t* r) {
  R52_versions v = versions;
  R52_Reply(r, &v, sizeof v);
}

void R52_Proc_SetGuiSerial(const R52_request_t* r) {
  // Only the bytes received, and never more than the field holds.
  char text[sizeof versions.gui];
  int n = r->len < (int)sizeof text - 1 ? r->len : (int)sizeof text - 1;
  memcpy(text, r->data, (size_t)n);
  text[n] = 0;
  versions_set_gui_ver(&versions, text);
  R52_Reply(r, nullptr, 0);
}

void R52_Proc_GetTime(const R52_request_t* r) {
  date_time_t t;
  get_time(&t);
  R52_date_time w = {(uint32_t)t.year, (uint32_t)t.month,  (uint32_t)t.day,
                     (uint32_t)t.hour, (uint32_t)t.minute, (uint32_t)t.second};
  R52_Reply(r, &w, sizeof w);
}

void R52_Proc_SetTime(const R52_request_t* r) {
  R52_date_time w = R52_payload_as<R52_date_time>(r);
  unsigned f[6] = {w.year, w.month, w.day, w.hour, w.minute, w.second};
  int rc = set_time(f, params.hal.rtc_path);
  if (rc == SET_TIME_INVALID)
    log_error("Set time refused: %u-%u-%u %u:%u:%u\n", w.year, w.month, w.day, w.hour, w.minute,
              w.second);
  R52_Reply(r, nullptr, 0, (uint8_t)rc);
}

void R52_Proc_Restart(const R52_request_t* r) {
  R52_Reply(r, nullptr, 0);
  heartbeat_terminate(TERM_REBOOT);
}

void R52_Proc_PowerOff(const R52_request_t* r) {
  R52_Reply(r, nullptr, 0);
  heartbeat_terminate(TERM_POWER_OFF);
}

void R52_Proc_EmulateKey(const R52_request_t* r) {
  uint32_t key = R52_payload_as<uint32_t>(r);
  R52_Reply(r, nullptr, 0);
  R52_Send_Keyboard_Event((int)key, broadcast_write, 0);
}

void R52_Proc_SetLeds(const R52_request_t* r) {
  uint32_t mask = R52_payload_as<uint32_t>(r);
  leds_set(4, (mask & 0xFE00) ? LED_ON : LED_OFF);
  leds_set(5, (mask & 0x01E0) ? LED_ON : LED_OFF);
  leds_set(6, (mask & 0x001F) ? LED_ON : LED_OFF);
  R52_Reply(r, nullptr, 0);
}

// Commands the instrument acknowledges without a payload.
void R52_Proc_ReplyOnly(const R52_request_t* r) { R52_Reply(r, nullptr, 0); }

// The GUI asks for the display set-up at every connection. The reply does
// not wait for the controller: the supervisor sets it up on its own thread.
void R52_Proc_SetupDisplay(const R52_request_t* r) {
  uint32_t reinit = R52_payload_as<uint32_t>(r);
  R52_Reply(r, nullptr, 0);
  if (!reinit) return;
  if (!display_present())
    log_write("HW", "Display set-up: no display controller here, nothing to set up.\n");
  else
    hw_request_display_setup(&hw);
}

} // namespace

void system_cmds_register() {
  R52_Cmds_Register(R52_CMD_GET_VERSIONS, R52_Proc_GetVersions, 0);
  R52_Cmds_Register(R52_CMD_SET_GUI_SERIAL, R52_Proc_SetGuiSerial, 0);
  R52_Cmds_Register(R52_CMD_GET_TIME, R52_Proc_GetTime, 0);
  R52_Cmds_Register(R52_CMD_SET_TIME, R52_Proc_SetTime, sizeof(R52_date_time));
  R52_Cmds_Register(R52_CMD_RESTART, R52_Proc_Restart, 0);
  R52_Cmds_Register(R52_CMD_POWER_OFF, R52_Proc_PowerOff, 0);
  R52_Cmds_Register(R52_CMD_SETUP_DISPLAY, R52_Proc_SetupDisplay, 4);
  R52_Cmds_Register(R52_CMD_EMULATE_KEY, R52_Proc_EmulateKey, 4);
  R52_Cmds_Register(R52_CMD_SET_LEDS, R52_Proc_SetLeds, 4);
  R52_Cmds_Register(R52_CMD_GET_LEDS, R52_Proc_ReplyOnly, 0);
  R52_Cmds_Register(R52_CMD_WELCOME, R52_Proc_ReplyOnly, 0);
}
