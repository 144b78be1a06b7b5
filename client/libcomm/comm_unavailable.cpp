// Bluetooth and USB: this system has neither a Bluetooth stack nor the USB
// access the instrument's USB identity needs, so every search answers "not
// available" at once and lists nothing.
#include "libcomm/comm.h"

int comm_bt_is_available() { return 0; }

int comm_bt_discover(comm_bt_discover_proc_t proc, int class_mask, void* user_data) {
  (void)proc, (void)class_mask, (void)user_data;
  return COMM_E_NOT_AVAILABLE;
}

int comm_bt_discover_cancel() { return COMM_OK; }

int comm_bt_discover_wait(comm_bt_inquiry_result_t* results, int* num_results) {
  (void)results;
  if (num_results) *num_results = 0;
  return COMM_E_NOT_AVAILABLE;
}

int comm_list_devices_usb(void* context, char (*list)[COMM_CONN_STRING_SIZE], int max_devices,
                          int* dev_count, const char* name_filter1, const char* name_filter2,
                          int vendor1, int vendor2, int product1, int product2) {
  (void)context, (void)list, (void)max_devices, (void)name_filter1, (void)name_filter2;
  (void)vendor1, (void)vendor2, (void)product1, (void)product2;
  if (dev_count) *dev_count = 0;
  return COMM_E_NOT_AVAILABLE;
}

int comm_usb_register(comm_usb_event_t proc, void* user_data) {
  (void)proc, (void)user_data;
  return COMM_OK;
}

int comm_usb_deregister() { return COMM_OK; }
