// The client link layer: links to instruments over the transport, commands
// as request frames with their replies, and the instrument's unsolicited
// events handed to the handlers hooked for their codes.
//
// Results of commands: 0 success, 1 the instrument answered with an error,
// 255 no reply in time, any other value a transport error (COMM_E_*).
//
// Threads: a link's events (opened, data, time-outs, closed) arrive on the
// transport's receiving thread for that link; the probe, the connection
// callbacks and the event hooks run there. Commands block the calling
// thread until their reply or time-out. Commands of different threads on
// one link take turns: each waits for the one before to finish.
#pragma once

#include "link/r52_wire.h"
#include "link/rlk_frame.h"
#include "libcomm/comm.h"

#include <cstdint>

#define RLK_OK 0
#define RLK_ERROR_REPLY 1
#define RLK_NO_REPLY 255
// A request payload that no frame can carry (RLK_send_cmd refuses it).
#define RLK_E_PAYLOAD_SIZE -1

#define RLK_DEVICE_NONE 0
#define RLK_DEVICE_Q64 3
#define RLK_DEVICE_R52 12

// Codes of the two generic replies a device may send instead of its reply.
#define RLK_CODE_ACK 12289
#define RLK_CODE_ERROR 12290

#define RLK_CMD_TIMEOUT 1000    // ms, most commands
#define RLK_PROBE_TRIES 6       // read time-outs before an unanswered probe gives up
#define RLK_MAX_ASYNC_EVENTS 255 // hook slots; the last is the catch-all's
#define RLK_CATCH_ALL_EVENT 65535
#define RLK_OWED_REPLIES 16      // late replies a link remembers

typedef char RLK_conn_string_t[COMM_CONN_STRING_SIZE];

typedef int (*RLK_wait_callback_t)(int id, uint16_t cmd, int remaining_time);
typedef void (*RLK_device_list_changed_t)(void* user_data);
// Sends one probe request on a new link.
typedef int (*RLK_probe_t)(int id, int num_try);
// Non-zero when the frame proves the device; sets its device type.
typedef int (*RLK_test_probe_t)(int id, RLK_frame_t* response, int* device_type, int num_try);
typedef int (*RLK_event_connected_t)(int id, char* context, int device_type, void* user_data);
typedef int (*RLK_event_link_t)(int id, char* context, void* user_data);
// An event handler: the frame (header first) lives only for the call.
typedef int (*RLK_event)(int id, char* context, RLK_frame* frame, void* user_data);

struct RLK_async_event_t {
  uint16_t event_no; // event code, or RLK_CATCH_ALL_EVENT
  RLK_event event;
};

// ---- Library and links ------------------------------------------------------

// Counted like the transport: one RLK_shut per RLK_init. -1 when the
// transport cannot start, else the transport's USB registration result.
int RLK_init(RLK_wait_callback_t wait_callback, RLK_device_list_changed_t event_device_list_changed,
             void* user_data);
int RLK_shut();

// Opens a link and probes it; the device is known once event_connected has
// been called (on the receiving thread). 0 when the transport took the
// link, -1 otherwise (an empty string too).
int RLK_connect(const char* conn_string, int* id, RLK_event_connected_t event_connected,
                RLK_event_link_t event_connection_error, RLK_event_link_t event_disconnected,
                RLK_probe_t probe, RLK_test_probe_t test_probe, void* user_data);
// 0 once the device answered the probe; else why not (COMM_E_*).
int RLK_wait_connected(int id, int timeout);
int RLK_disconnect(int id);
int RLK_get_conn_state_id(int id);
void RLK_set_cmd_num_try(int id, int cmd_num_try);
// Installs an event hook (RLK_CATCH_ALL_EVENT: for every code no other hook
// takes). 0, or -1 when the table is full.
int RLK_hook_async_event(int id, uint16_t event_no, RLK_event event);
// Detaches the caller from link id: clears its callbacks, its hooks and its
// user data, after waiting for a callback that is running. No callback of
// the caller runs after this returns, so its user data may then go away.
int RLK_detach(int id);
// What the transport calls while a command waits: the wait callback's
// result, 0 without one.
int RLK_idle_wait(int id, uint16_t cmd, int remaining_time);

// ---- Commands -----------------------------------------------------------------

// Builds a request frame whose status field carries the time-out (ms).
// Returns the frame's length, or RLK_E_PAYLOAD_SIZE.
int RLK_make_command(RLK_frame_t* frame, uint16_t cmd, const uint8_t* payload, uint16_t payload_len,
                     int timeout);
// Sends a command and, with wait_rsp, waits up to timeout ms for its reply.
// outbuff receives the reply payload when it is 1 to outbuff_max_len bytes
// long (outbuff_len then set); status and error receive the reply's header
// fields whenever a reply arrived. Any pointer may be null.
int RLK_send_cmd(int id, uint16_t cmdno, const uint8_t* inbuff, int inbuff_size, uint8_t* outbuff,
                 int outbuff_max_len, int* outbuff_len, int* status, int* error, int timeout,
                 int wait_rsp);

// The transport's event procedure of every link.
int RLK_event_proc(int id, int event_type, const uint8_t* data, int len, void* user_data);

// The probe pair the device classes give to RLK_connect: asks for the serial
// number and tells the R52 instrument (first byte 'C') from others.
int RLK_device_probe(int id, int num_try);
int RLK_device_test_probe(int id, RLK_frame_t* response, int* device_type, int num_try);

// ---- Transport wrappers ---------------------------------------------------------

int RLK_make_net_conn_string(char* conn_str, const char* host, int port);
int RLK_make_serial_conn_string(char* conn_str, int port);
int RLK_make_serial_path_conn_string(char* conn_str, const char* path);
int RLK_make_bt_conn_string(char* conn_str, const char* bd_addr, const char* bd_name);
// usb_device_type "USBF", "USBS" or "USBU"; -1 for anything else.
int RLK_make_usb_conn_string(char* conn_str, const char* usb_device_type, const char* serial);
int RLK_list_usb_devices(char (*list)[COMM_CONN_STRING_SIZE], int max_devices, int* dev_count);
int RLK_bt_is_available();
int RLK_comm_bt_discover(comm_bt_discover_proc_t discover_proc, void* user_data);
int RLK_comm_bt_discover_cancel();
int RLK_comm_bt_discover_wait(comm_bt_inquiry_result_t* results, int* num_results);
