// Connection strings: built by the callers, parsed only here.
//
// The host comes last in a network string so that an IPv6 address with its
// colons needs no quoting; the same holds for the path of a serial string.
#include "libcomm/comm.h"
#include "libcomm/comm_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The result must fit COMM_CONN_STRING_SIZE with its terminator, so at most 127 characters; e.g. a
// 120-character host gives "NET:5000:80:" plus 120 = 132 characters, and conn_str is left empty.
int put(char* conn_str, const char* text) {
  if (!conn_str) return COMM_E_ARG;
  size_t n = strlen(text);
  if (n >= COMM_CONN_STRING_SIZE) {
    conn_str[0] = 0;
    return COMM_E_ARG;
  }
  memcpy(conn_str, text, n + 1);
  return COMM_OK;
}

// An argument no link can be made of: an empty string, and an error.
int refuse(char* conn_str) {
  if (conn_str) conn_str[0] = 0;
  return COMM_E_ARG;
}

// Reads "<int>:" at *p; false when the field is not a whole number.
bool take_int(const char** p, int* out) {
  // Base-10 field that must end in ':' and lie in 0..100000000; on success *p moves past the
  // colon, e.g. "5000:80:h" yields 5000 and leaves "80:h". A negative field fails.
  char* end = nullptr;
  long v = strtol(*p, &end, 10);
  if (end == *p || *end != ':' || v < 0 || v > 100000000) return false;
  *out = (int)v;
  *p = end + 1;
  return true;
}

} // namespace

int comm_make_conn_string_net(char* conn_str, const char* host, int port, int timeout_ms) {
  // A time-out of 0 is accepted; the host is not checked further here.
  if (!host || !host[0] || port <= 0 || port > 65535 || timeout_ms < 0) return refuse(conn_str);
  char text[512];
  snprintf(text, sizeof text, "NET:%d:%d:%s", timeout_ms, port, host);
  return put(conn_str, text);
}

int comm_make_conn_string_serial(char* conn_str, int port, int baud, int data_bits, int stop_bits,
                                 int parity, int flow) {
  if (port < 0) return refuse(conn_str);
  char path[64];
  // E.g. port 3 gives "/dev/ttyACM3".
  snprintf(path, sizeof path, "/dev/ttyACM%d", port);
  return comm_make_conn_string_serial_path(conn_str, path, baud, data_bits, stop_bits, parity, flow);
}

int comm_make_conn_string_serial_path(char* conn_str, const char* path, int baud, int data_bits,
                                      int stop_bits, int parity, int flow) {
  // Only the path and baud are checked; the other values are written as given.
  if (!path || !path[0] || baud <= 0) return refuse(conn_str);
  char text[512];
  snprintf(text, sizeof text, "SER:%d:%d:%d:%d:%d:%s", baud, data_bits, stop_bits, parity, flow, path);
  return put(conn_str, text);
}

int comm_make_conn_string_bt(char* conn_str, const char* bd_addr, const char* bd_name, int class_mask,
                             int channel, const char* pin, int timeout_ms) {
  (void)bd_name, (void)class_mask, (void)pin, (void)timeout_ms;
  char text[512];
  // Only the channel and address are kept; the other arguments do not enter the string.
  snprintf(text, sizeof text, "BT:%d:%s", channel, bd_addr ? bd_addr : "");
  return put(conn_str, text);
}

int comm_make_conn_string_usb(char* conn_str, const char* usb_device_type, const char* serial,
                              int vendor, int product) {
  char text[512];
  // "%.4s" keeps at most four characters of the type; vendor and product are cut to 16 bits and
  // written as four hex digits, e.g. vendor 0x1234 gives "1234". The parser recognises the string
  // only when the type begins with "USB".
  snprintf(text, sizeof text, "%.4s:%s/%04X/%04X", usb_device_type ? usb_device_type : "USB",
           serial ? serial : "", vendor & 0xFFFF, product & 0xFFFF);
  return put(conn_str, text);
}

int comm_parse_conn_string(const char* conn_str, comm_target_t* out) {
  *out = comm_target_t();
  if (!conn_str) return COMM_E_ARG;
  const char* p = conn_str;
  if (strncmp(p, "NET:", 4) == 0) {
    p += 4;
    if (!take_int(&p, &out->timeout_ms) || !take_int(&p, &out->port) || !*p || out->port == 0 ||
        out->port > 65535)
      return COMM_E_ARG;
    out->host = p;
    out->kind = COMM_KIND_NET;
    return COMM_OK;
  }
  if (strncmp(p, "SER:", 4) == 0) {
    p += 4;
    int data_bits, stop_bits, parity, flow;
    // Data bits, stop bits, parity and flow are only checked for form; just the baud and path are
    // stored.
    if (!take_int(&p, &out->baud) || !take_int(&p, &data_bits) || !take_int(&p, &stop_bits) ||
        !take_int(&p, &parity) || !take_int(&p, &flow) || !*p)
      return COMM_E_ARG;
    out->path = p;
    out->kind = COMM_KIND_SERIAL;
    return COMM_OK;
  }
  // Bluetooth and USB strings are recognised by their prefix alone, so they pass parsing and the
  // opening step decides what to answer.
  if (strncmp(p, "BT:", 3) == 0) {
    out->kind = COMM_KIND_BT;
    return COMM_OK;
  }
  if (strncmp(p, "USB", 3) == 0) {
    out->kind = COMM_KIND_USB;
    return COMM_OK;
  }
  return COMM_E_ARG;
}

int comm_get_devid_string(const char* conn_str, char* out, int out_size) {
  if (!out || out_size <= 0) return COMM_E_ARG;
  comm_target_t t;
  int rc = comm_parse_conn_string(conn_str, &t);
  // A Bluetooth or USB string is shown as itself; an unparsable one as "Unknown", and the parse
  // error is returned.
  if (rc != COMM_OK || t.kind == COMM_KIND_BT || t.kind == COMM_KIND_USB) {
    snprintf(out, (size_t)out_size, "%s", rc == COMM_OK ? conn_str : "Unknown");
    return rc;
  }
  if (t.kind == COMM_KIND_NET)
    snprintf(out, (size_t)out_size, t.host.find(':') != std::string::npos ? "[%s]:%d" : "%s:%d",
             t.host.c_str(), t.port);
  else
    snprintf(out, (size_t)out_size, "%s", t.path.c_str());
  return COMM_OK;
}

// Any code not listed reads "transport error".
const char* comm_strerror(int result) {
  switch (result) {
  case COMM_OK: return "success";
  case COMM_E_ARG: return "invalid argument or connection string";
  case COMM_E_NOT_INIT: return "transport not initialised";
  case COMM_E_NO_LINK: return "no such link";
  case COMM_E_CLOSED: return "link closed";
  case COMM_E_WRITE: return "write failed";
  case COMM_E_TIMEOUT: return "timed out";
  case COMM_E_HOST: return "unknown host";
  case COMM_E_REFUSED: return "connection refused";
  case COMM_E_UNREACHABLE: return "host unreachable";
  case COMM_E_NO_DEVICE: return "no instrument answered";
  case COMM_E_OPEN: return "device cannot be opened";
  case COMM_E_NOT_AVAILABLE: return "not available on this system";
  case COMM_E_SOCKET: return "UDP socket error";
  case COMM_E_REENTERED: return "command sent while this thread's own command waits on the link";
  default: return "transport error";
  }
}
