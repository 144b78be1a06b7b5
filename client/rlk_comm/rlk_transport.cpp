// The transport calls the link layer passes on, with this instrument's
// numbers: line settings, the Bluetooth service and the USB identity.
#include "rlk_comm/rlk_comm.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int NET_CONNECT_TIMEOUT_MS = 1000;
constexpr int SERIAL_BAUD = 115200;
constexpr int BT_CLASS_MASK = 0xFFE050;
constexpr int BT_CHANNEL = 1;
constexpr const char* BT_PIN = "1234";
constexpr int BT_TIMEOUT_MS = 60000;
constexpr int USB_VENDOR = 0x1781;
constexpr int USB_PRODUCT_F = 0x0C44; // "USBF" and "USBS" devices
constexpr int USB_PRODUCT_U = 0x0C45;
constexpr int USB_PRODUCT_LAST = 0x0C4D;

} // namespace

int RLK_make_net_conn_string(char* conn_str, const char* host, int port) {
  return comm_make_conn_string_net(conn_str, host, port, NET_CONNECT_TIMEOUT_MS);
}

int RLK_make_serial_conn_string(char* conn_str, int port) {
  return comm_make_conn_string_serial(conn_str, port, SERIAL_BAUD, 8, 1, 0, 0);
}

int RLK_make_serial_path_conn_string(char* conn_str, const char* path) {
  return comm_make_conn_string_serial_path(conn_str, path, SERIAL_BAUD, 8, 1, 0, 0);
}

// Uses the same BT_CLASS_MASK as RLK_comm_bt_discover, so discovery and connecting filter on one
// class mask.
int RLK_make_bt_conn_string(char* conn_str, const char* bd_addr, const char* bd_name) {
  return comm_make_conn_string_bt(conn_str, bd_addr, bd_name, BT_CLASS_MASK, BT_CHANNEL, BT_PIN,
                                  BT_TIMEOUT_MS);
}

int RLK_make_usb_conn_string(char* conn_str, const char* usb_device_type, const char* serial) {
  // Only the first four characters are compared, so a longer text such as "USBF2" counts as
  // "USBF". A null or any other type gives -1 without calling the transport, and "USBS" shares the
  // "USBF" product id.
  if (!usb_device_type) return -1;
  int product;
  if (strncmp(usb_device_type, "USBF", 4) == 0 || strncmp(usb_device_type, "USBS", 4) == 0)
    product = USB_PRODUCT_F;
  else if (strncmp(usb_device_type, "USBU", 4) == 0)
    product = USB_PRODUCT_U;
  else
    return -1;
  // The type text is passed on as given, together with the vendor and the product chosen above.
  return comm_make_conn_string_usb(conn_str, usb_device_type, serial, USB_VENDOR, product);
}

int RLK_list_usb_devices(char (*list)[COMM_CONN_STRING_SIZE], int max_devices, int* dev_count) {
  int count = 0;
  int rc = comm_list_devices_usb(nullptr, list, max_devices, &count, "", "", USB_VENDOR, USB_VENDOR,
                                 USB_PRODUCT_F, USB_PRODUCT_LAST);
  // Clamped so the loop below never touches more than max_devices entries, even if the transport
  // reports more.
  if (count > max_devices) count = max_devices;
  for (int i = 0; list && i < count; ++i) {
    // Forcing the terminator keeps strrchr and strlen inside the entry.
    list[i][COMM_CONN_STRING_SIZE - 1] = 0;
    const char* slash = strrchr(list[i], '/');
    // The text after the last '/' is read as hex. An entry ending in "/0C44" equals USB_PRODUCT_F,
    // so its first four characters are overwritten with "USBF". Entries shorter than four
    // characters are left alone.
    if (slash && strtol(slash + 1, nullptr, 16) == USB_PRODUCT_F && strlen(list[i]) >= 4)
      memcpy(list[i], "USBF", 4);
  }
  // The transport's result is returned as it is, and dev_count may be null.
  if (dev_count) *dev_count = count;
  return rc;
}

int RLK_bt_is_available() { return comm_bt_is_available(); }

int RLK_comm_bt_discover(comm_bt_discover_proc_t discover_proc, void* user_data) {
  return comm_bt_discover(discover_proc, BT_CLASS_MASK, user_data);
}

int RLK_comm_bt_discover_cancel() { return comm_bt_discover_cancel(); }

int RLK_comm_bt_discover_wait(comm_bt_inquiry_result_t* results, int* num_results) {
  return comm_bt_discover_wait(results, num_results);
}
