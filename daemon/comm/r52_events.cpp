// Event senders.
#include "comm/r52_events.h"

#include "comm/broadcast.h"

#include <cstring>

// Rejects a negative length or one above RLK_MAX_PAYLOAD with -1 before it is narrowed to
// uint16_t. Otherwise it returns what RLK_send_command returns, which is 0 even when the writer is
// null. Status and error are always 0 for events.
int R52_Send_Event(uint16_t code, const void* payload, int len, comm_write_data_t writer, int arg) {
  if (len < 0 || len > RLK_MAX_PAYLOAD) return -1;
  return RLK_send_command(code, static_cast<const uint8_t*>(payload), (uint16_t)len, 0, 0, writer,
                          arg);
}

int R52_Send_Keyboard_Event(int key, comm_write_data_t writer, int arg) {
  // The key goes out as uint32_t after a 0 first field, so a negative key wraps: -1 becomes
  // 0xFFFFFFFF.
  R52_keyboard_data d = {0, (uint32_t)key};
  return R52_Send_Event(R52_EVT_KEYBOARD, &d, sizeof d, writer, arg);
}

int R52_Send_Light_Sensor_Event(int intensity, comm_write_data_t writer, int arg) {
  uint32_t v = (uint32_t)intensity;
  return R52_Send_Event(R52_EVT_LIGHT_SENSOR, &v, sizeof v, writer, arg);
}

int R52_Send_Alarm_Event(int alarm_status, comm_write_data_t writer, int arg) {
  uint32_t v = (uint32_t)alarm_status;
  return R52_Send_Event(R52_EVT_ALARM, &v, sizeof v, writer, arg);
}

int R52_Send_Progress_Event(int id, int a0, int a1, int a2, int a3, comm_write_data_t writer,
                            int arg) {
  // The id and all four arguments are cast to uint32_t, so the client sees negatives as large
  // unsigned values.
  R52_progress_indication d = {(uint32_t)id, {(uint32_t)a0, (uint32_t)a1, (uint32_t)a2, (uint32_t)a3}};
  return R52_Send_Event(R52_EVT_PROGRESS, &d, sizeof d, writer, arg);
}

int R52_Send_Read_Indices_Progress(int percent) {
  // Bulk prepare sends 0 with this before reading an id list. It then reports completion itself,
  // as (100, 1, 0, 0).
  return R52_Send_Progress_Event(R52_PROGRESS_READ_INDICES, percent, 0, 0, 0, broadcast_write, 0);
}

int R52_Send_Connman_Event(const char* path, const char* name, const char* property,
                           const char* value, comm_write_data_t writer, int arg) {
  R52_connman_data d;
  // Each string is copied by R52_copy_text, bounded by the size of its own field.
  R52_copy_text(d.path, sizeof d.path, path);
  R52_copy_text(d.name, sizeof d.name, name);
  R52_copy_text(d.property, sizeof d.property, property);
  R52_copy_text(d.value, sizeof d.value, value);
  return R52_Send_Event(R52_EVT_CONNMAN, &d, sizeof d, writer, arg);
}

int R52_Send_Cs_Stab_Event(int result, comm_write_data_t writer, int arg) {
  uint32_t v = (uint32_t)result;
  return R52_Send_Event(R52_EVT_CS_STAB, &v, sizeof v, writer, arg);
}
