// The transport layer under the client library: it opens links (TCP, a
// serial device), writes bytes, reports what it receives to the link's event
// procedure, matches replies to the one command waiting on a link, and sends
// and receives the UDP discovery datagrams. Bluetooth and USB are not
// available on this system; their calls answer so.
//
// Each open link has one receiving thread. It opens the link, then reports
// every event (opened, data, read time-out, connection error, closed) to the
// link's event procedure on that thread: the "receiving context" of the
// layers above. A procedure result of -1 drops the link. Writes and waits
// come from the callers' threads. The discovery receiver has a thread of its
// own.
#pragma once

#include <cstdint>

typedef int t_comm_id;

// Event types given to a link's event procedure.
#define COMM_EVENT_OPENED 1
#define COMM_EVENT_CONNECTION_ERROR 2
#define COMM_EVENT_CLOSED 3
#define COMM_EVENT_WRITTEN 4 // never reported by this transport
#define COMM_EVENT_DATA 5
#define COMM_EVENT_READ_TIMEOUT 6

// Results: 0 success, negative a transport error.
#define COMM_OK 0
#define COMM_E_ARG -2           // bad argument or connection string
#define COMM_E_NOT_INIT -3      // comm_init has not been called
#define COMM_E_NO_LINK -4       // no open link with this id
#define COMM_E_CLOSED -5        // the link closed
#define COMM_E_WRITE -6         // the bytes could not be written in time
#define COMM_E_TIMEOUT -7       // nothing happened in time
#define COMM_E_HOST -8          // the host name cannot be resolved
#define COMM_E_REFUSED -9       // the peer refused the connection
#define COMM_E_UNREACHABLE -10  // no answer from the peer's address
#define COMM_E_NO_DEVICE -11    // the link opened, but no device answered on it
#define COMM_E_OPEN -12         // the device file cannot be opened
#define COMM_E_NOT_AVAILABLE -13 // Bluetooth and USB: not on this system
#define COMM_E_SOCKET -14       // a UDP socket cannot be created, bound or used
#define COMM_E_REENTERED -15    // a command from a thread whose reply could never arrive (below)

// Link states (comm_get_state).
#define COMM_STATE_NONE 0       // no such link
#define COMM_STATE_CONNECTING 1 // the link is being opened
#define COMM_STATE_OPEN 2       // open; the device is not yet confirmed
#define COMM_STATE_CONNECTED 3  // the upper layer confirmed the device

#define COMM_CONN_STRING_SIZE 128

// Called on the link's receiving thread. data/len only for COMM_EVENT_DATA.
// -1 drops the link (COMM_EVENT_CLOSED follows).
typedef int (*comm_event_proc_t)(int id, int event_type, const uint8_t* data, int len,
                                 void* user_data);
// While a command waits for its reply (see comm_set_wait_hook).
typedef int (*comm_wait_hook_t)(int id, uint16_t cmd, int remaining_time);
// The USB device list changed (never called here: no USB).
typedef void (*comm_usb_event_t)(void* user_data);
// One received discovery datagram.
typedef void (*comm_broadcast_proc_t)(const uint8_t* data, int len, void* user_data);

// Library life: counted, so every comm_init needs one comm_shut. The last
// comm_shut drops every link, waits for their threads and stops the
// discovery receiver. 0, or an error.
int comm_init();
int comm_shut();
// Installs the function called about every 10 ms while a command waits for
// its reply (null: none).
void comm_set_wait_hook(comm_wait_hook_t hook);

// Opens a link in the background and reports its events to proc. read_size:
// the most bytes handed over per data event (at most 65536); idle_ms: silence
// after which a read time-out is reported, and then again after each further
// idle_ms. *id is set before the receiving thread starts. 0, or an error
// (nothing is opened).
int comm_connect(int* id, const char* conn_string, comm_event_proc_t proc, int read_size, int idle_ms,
                 void* user_data);
// Asks the link to close; COMM_EVENT_CLOSED follows on its thread.
int comm_disconnect(int id);
int comm_get_state(int id);
// Marks the link connected (the device answered) and wakes comm_wait_connected.
// Called from the event procedure, it takes effect when the procedure
// returns 0; a link dropped by that procedure is not connected.
int comm_signal_connected(int id);
// Waits until the link is connected (0), ends (why it ended), or timeout_ms
// pass (COMM_E_TIMEOUT).
int comm_wait_connected(int id, int timeout_ms);

// Writes all len bytes, waiting at most timeout_ms for the link to take
// them; *written (when given) receives the number of bytes written. 0, or an
// error. Writes of different threads never interleave.
int comm_write(int id, const uint8_t* data, int len, int* written, int timeout_ms);

// Reply matching. A link holds one set of hooked reply codes at a time: a
// second caller waits in comm_hook_response until the first unhooks, so the
// commands of different threads take turns and none takes another's reply.
// Each buffer receives the first whole frame with its code (cut to its
// size); the lengths are reset by each comm_wait_response.
//
// The turn is waited for at most wait_ms (COMM_E_TIMEOUT). A thread that
// holds the hook itself (a command sent from the wait hook while that
// thread's own command waits) or the link's receiving thread (which alone
// could deliver the reply) is refused at once with COMM_E_REENTERED: either
// would wait for itself.
int comm_hook_response_wait(int id, int wait_ms, uint16_t ok_code, uint8_t* ok_buf, int ok_max,
                            uint16_t err_code, uint8_t* err_buf, int err_max, uint16_t ack_code,
                            uint8_t* ack_buf, int ack_max);
// The same, waiting at most COMM_HOOK_WAIT_MS: the longest one command of the
// client library holds a link.
#define COMM_HOOK_WAIT_MS 60000
int comm_hook_response(int id, uint16_t ok_code, uint8_t* ok_buf, int ok_max, uint16_t err_code,
                       uint8_t* err_buf, int err_max, uint16_t ack_code, uint8_t* ack_buf,
                       int ack_max);
int comm_unhook_response(int id);
// Called by the receiving side for every frame: fills the buffer of a
// waiting command whose code matches. 1 when it did, 0 when not.
int comm_fill_rsp_buff(int id, uint16_t code, const uint8_t* frame, int len);
// Waits until a hooked reply has arrived or timeout_ms pass; the lengths of
// the three buffers (0 where nothing arrived) are returned and then reset.
// 0 (also on a time-out: all lengths 0), COMM_E_CLOSED when the link ended
// while waiting, or another error.
int comm_wait_response(int id, int* ok_len, int* err_len, int* ack_len, int timeout_ms);

// Walks the open links: (id, user data) of each, in id order.
struct comm_data_cntr_t {
  int last_id;
};
void comm_data_cntr_init(comm_data_cntr_t* cntr);
// 1 with the next link's id and user data, 0 when there are no more.
int comm_get_data(comm_data_cntr_t* cntr, int* id, void** user_data);

// Connection strings. Network: "NET:<timeout ms>:<port>:<host>"; serial:
// "SER:<baud>:<data bits>:<stop bits>:<parity>:<flow>:<device path>".
int comm_make_conn_string_net(char* conn_str, const char* host, int port, int timeout_ms);
// port n is the USB serial device "/dev/ttyACM<n>" of a PC.
int comm_make_conn_string_serial(char* conn_str, int port, int baud, int data_bits, int stop_bits,
                                 int parity, int flow);
int comm_make_conn_string_serial_path(char* conn_str, const char* path, int baud, int data_bits,
                                      int stop_bits, int parity, int flow);
int comm_make_conn_string_bt(char* conn_str, const char* bd_addr, const char* bd_name,
                             int class_mask, int channel, const char* pin, int timeout_ms);
int comm_make_conn_string_usb(char* conn_str, const char* usb_device_type, const char* serial,
                              int vendor, int product);
// A readable name of the link ("host:port", the device path); "Unknown" for
// a string this transport does not know.
int comm_get_devid_string(const char* conn_str, char* out, int out_size);
// Text of a COMM_E_* result.
const char* comm_strerror(int result);

// Discovery datagrams (UDP). The receiver binds to local_address:port
// (defaults "0.0.0.0" and 4455); comm_net_broadcast_bind changes both for
// the next registration.
int comm_net_broadcast_bind(const char* local_address, int port);
int comm_net_broadcast_register(comm_broadcast_proc_t proc, void* user_data);
int comm_net_broadcast_deregister();
// Sends one datagram (broadcasting allowed), from the receiver's socket when
// one is registered so that answers come back to it.
int comm_net_broadcast_send(const uint8_t* data, int len, const char* receiver, int port);

// Bluetooth and USB: not available on this system.
struct comm_bt_inquiry_result_t {
  char bda[20];
  char name[64];
  int class_of_device;
  int user_data;
};
typedef void (*comm_bt_discover_proc_t)(const comm_bt_inquiry_result_t* results, int count, int done,
                                        void* user_data);
int comm_bt_is_available(); // 0
int comm_bt_discover(comm_bt_discover_proc_t proc, int class_mask, void* user_data);
int comm_bt_discover_cancel();
int comm_bt_discover_wait(comm_bt_inquiry_result_t* results, int* num_results);
// Lists nothing: *dev_count 0 and COMM_E_NOT_AVAILABLE.
int comm_list_devices_usb(void* context, char (*list)[COMM_CONN_STRING_SIZE], int max_devices,
                          int* dev_count, const char* name_filter1, const char* name_filter2,
                          int vendor1, int vendor2, int product1, int product2);
// Accepted (0): there are no USB events to report.
int comm_usb_register(comm_usb_event_t proc, void* user_data);
int comm_usb_deregister();
