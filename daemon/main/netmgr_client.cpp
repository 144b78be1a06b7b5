// The network manager's link commands and events.
//
// The list commands answer from the service list the D-Bus thread keeps and
// start a scan whose results arrive with a later list, so they answer well
// within a link client's time-out whatever the radio does. Every text that
// arrives in a fixed-size request field is read within that field, NUL or
// not.
#include "main/netmgr_client.h"

#include "comm/broadcast.h"
#include "comm/client_leave.h"
#include "comm/r52_cmds.h"
#include "comm/r52_events.h"
#include "hw/connman.h"
#include "hw/dbus_int.h"
#include "hw/netmgr.h"
#include "log/log.h"

#include <cstdlib>
#include <cstring>

namespace {

// A request field as text (bounded by the field, not by a NUL).
template <size_t N> void field(char* dst, size_t size, const char (&src)[N]) { connman_copy(dst, size, src, N); }

// Index i addresses the service list, while e is the packed reply slot, so the two differ once
// non-matching services are skipped.
void fill_entry(const connman_list_service_t* l, int i, R52_wifi_list_entry* e) {
  const connman_service_t& s = l->service[i];
  R52_copy_text(e->path, sizeof e->path, s.path);
  R52_copy_text(e->name, sizeof e->name, s.name);
  e->strength = (uint32_t)s.signal;
  e->connected = (uint16_t)s.connected;
  e->online = (uint16_t)s.online;
}

void fill_ipv4(const connman_ipv4_t& in, R52_ipv4_list_entry* out) {
  R52_copy_text(out->method, sizeof out->method, in.method);
  R52_copy_text(out->address, sizeof out->address, in.address);
  R52_copy_text(out->netmask, sizeof out->netmask, in.netmask);
  R52_copy_text(out->gateway, sizeof out->gateway, in.gateway);
}

void fill_ipv6(const connman_ipv6_t& in, R52_ipv6_list_entry* out) {
  R52_copy_text(out->method, sizeof out->method, in.method);
  R52_copy_text(out->address, sizeof out->address, in.address);
  R52_copy_text(out->prefix, sizeof out->prefix, in.prefixLength);
  R52_copy_text(out->gateway, sizeof out->gateway, in.gateway);
  R52_copy_text(out->privacy, sizeof out->privacy, in.privacy);
}

// The current list, after asking for a scan that refreshes it later.
void current_services(connman_list_service_t* l, bool scan) {
  // The scan only starts a refresh. This reply uses the list as it stands, and new results appear
  // in a later list.
  if (scan) connman_scan_wifi(&connman);
  connman_list_services(&connman, "GetServices", l);
}

void R52_Proc_GetUsbGadgetList(const R52_request_t* r) {
  // The list is freed before the reply, but an early exit between new and delete would leak it.
  auto* l = new connman_list_service_t;
  current_services(l, false);
  R52_usb_gadget_list out;
  netmgr_fill_usb_gadget(l, &out);
  delete l;
  R52_Reply(r, &out, sizeof out);
}

// Unlike the gadget list, this asks for a Wi-Fi scan first. The reply buffer lives until R52_Reply
// returns.
void R52_Proc_GetWifiIpv4List(const R52_request_t* r) {
  auto* l = new connman_list_service_t;
  current_services(l, true);
  auto* out = new R52_wifi_ipv4_list;
  netmgr_fill_ipv4_list(l, out);
  R52_Reply(r, out, sizeof *out);
  delete out;
  delete l;
}

void R52_Proc_GetWifiIpv6List(const R52_request_t* r) {
  auto* l = new connman_list_service_t;
  current_services(l, true);
  auto* out = new R52_wifi_ipv6_list;
  netmgr_fill_ipv6_list(l, out);
  R52_Reply(r, out, sizeof *out);
  delete out;
  delete l;
}

void R52_Proc_ConnectWifi(const R52_request_t* r) {
  const auto w = R52_payload_as<R52_wifi_connect>(r);
  // One byte larger than the request field, so a name that fills the whole field still has room
  // for a terminator.
  char name[sizeof w.name + 1];
  field(name, sizeof name, w.name);
  // Every connect request first calls connman_connect_wifi with 0. When status is set, it calls
  // again with 1, and only that second result decides the reply.
  int rc = connman_connect_wifi(&connman, name, 0, nullptr);
  if (w.status) rc = connman_connect_wifi(&connman, name, 1, nullptr);
  R52_Reply(r, nullptr, 0, rc < 0 ? 1 : 0);
}

void R52_Proc_SetWifi(const R52_request_t* r) {
  int rc = connman_enable_wifi(&connman, R52_payload_as<uint32_t>(r) != 0);
  R52_Reply(r, nullptr, 0, rc < 0 ? 1 : 0);
}

void R52_Proc_SetPassphrase(const R52_request_t* r) {
  // Up to the 255 bytes of the field, whether or not a NUL ends them.
  int len = r->len < 255 ? r->len : 255;
  // The text is passed with an explicit length rather than as a C string. The client's session
  // goes with it, so client_gone can drop it later.
  int rc = connman_set_passphrase(&connman, reinterpret_cast<const char*>(r->data), len, R52_session(r));
  R52_Reply(r, nullptr, 0, rc < 0 ? 1 : 0);
}

void R52_Proc_SetIpv4(const R52_request_t* r) {
  const auto e = R52_payload_as<R52_ipv4_list_entry>(r);
  char name[sizeof e.name + 1], method[sizeof e.method + 1], address[sizeof e.address + 1],
      netmask[sizeof e.netmask + 1], gateway[sizeof e.gateway + 1];
  field(name, sizeof name, e.name);
  field(method, sizeof method, e.method);
  field(address, sizeof address, e.address);
  field(netmask, sizeof netmask, e.netmask);
  field(gateway, sizeof gateway, e.gateway);
  int rc = connman_set_ipv4(&connman, name, method, address, netmask, gateway);
  R52_Reply(r, nullptr, 0, rc < 0 ? 1 : 0);
}

void R52_Proc_SetIpv6(const R52_request_t* r) {
  const auto e = R52_payload_as<R52_ipv6_list_entry>(r);
  char name[sizeof e.name + 1], method[sizeof e.method + 1], address[sizeof e.address + 1],
      prefix[sizeof e.prefix + 1], gateway[sizeof e.gateway + 1];
  field(name, sizeof name, e.name);
  field(method, sizeof method, e.method);
  field(address, sizeof address, e.address);
  field(prefix, sizeof prefix, e.prefix);
  field(gateway, sizeof gateway, e.gateway);
  // atoi turns a prefix that is not a number into 0 rather than failing.
  int rc = connman_set_ipv6(&connman, name, method, address, atoi(prefix), gateway);
  R52_Reply(r, nullptr, 0, rc < 0 ? 1 : 0);
}

void cb_connman_event(const char* interface, const char* object, const char* property, const char* value, void*) {
  // Every property change reaches all connected clients through the broadcast writer.
  R52_Send_Connman_Event(interface, object, property, value, broadcast_write, 0);
}

// A passphrase a client sent dies with its connection.
void client_gone(void* ctx, void*) {
  // The leaving client is identified by its context's connected value.
  connman_client_gone(&connman, (uint32_t)static_cast<RLK_context_t*>(ctx)->connected);
}

int connected_wifi(char* ipv4, int ipv4_size, char* ipv6, int ipv6_size, void*) {
  return connman_connected_wifi(&connman, ipv4, ipv4_size, ipv6, ipv6_size);
}

// min_len is the smallest payload the dispatcher accepts before it calls the handler.
struct command_t {
  uint16_t code;
  R52_handler_t handler;
  int min_len;
};

// netmgr_client_start registers these in table order.
const command_t commands[] = {
    {R52_CMD_GET_USB_GADGET_LIST, R52_Proc_GetUsbGadgetList, 0},
    {R52_CMD_GET_WIFI_IPV4_LIST, R52_Proc_GetWifiIpv4List, 0},
    {R52_CMD_GET_WIFI_IPV6_LIST, R52_Proc_GetWifiIpv6List, 0},
    {R52_CMD_CONNECT_WIFI, R52_Proc_ConnectWifi, sizeof(R52_wifi_connect)},
    {R52_CMD_SET_WIFI, R52_Proc_SetWifi, 4},
    {R52_CMD_SET_PASSPHRASE, R52_Proc_SetPassphrase, 1},
    {R52_CMD_SET_IPV4, R52_Proc_SetIpv4, sizeof(R52_ipv4_list_entry)},
    {R52_CMD_SET_IPV6, R52_Proc_SetIpv6, sizeof(R52_ipv6_list_entry)},
};

} // namespace

// Zeroes the reply, then packs only the services of type "wifi" into consecutive slots, capped at
// R52_MAX_WIFI_ENTRIES. For example, the list ethernet, wifiA, wifiB gives count 2, with wifiA in
// slot 0 taken from service index 1.
void netmgr_fill_ipv4_list(const connman_list_service_t* l, R52_wifi_ipv4_list* out) {
  memset(out, 0, sizeof *out);
  for (int i = 0; i < l->count && out->count < R52_MAX_WIFI_ENTRIES; ++i) {
    if (strcmp(l->service[i].type, "wifi") != 0) continue;
    int k = (int)out->count++;
    fill_entry(l, i, &out->entry[k]);
    fill_ipv4(l->ipv4[i], &out->ipv4[k]);
    fill_ipv4(l->ipv4_configure[i], &out->ipv4_configure[k]);
  }
}

// The same packing as the IPv4 list, with the IPv6 current and configured settings.
void netmgr_fill_ipv6_list(const connman_list_service_t* l, R52_wifi_ipv6_list* out) {
  memset(out, 0, sizeof *out);
  for (int i = 0; i < l->count && out->count < R52_MAX_WIFI_ENTRIES; ++i) {
    if (strcmp(l->service[i].type, "wifi") != 0) continue;
    int k = (int)out->count++;
    fill_entry(l, i, &out->entry[k]);
    fill_ipv6(l->ipv6[i], &out->ipv6[k]);
    fill_ipv6(l->ipv6_configure[i], &out->ipv6_configure[k]);
  }
}

// The reply has room for one service. Each ethernet service overwrites it, so the last one in the
// list wins, and with none the reply stays all zeros.
void netmgr_fill_usb_gadget(const connman_list_service_t* l, R52_usb_gadget_list* out) {
  memset(out, 0, sizeof *out);
  for (int i = 0; i < l->count; ++i) {
    if (strcmp(l->service[i].type, "ethernet") != 0) continue;
    fill_entry(l, i, &out->entry);
    // Signal strength is always reported as 0 for the wired gadget.
    out->entry.strength = 0;
    fill_ipv4(l->ipv4[i], &out->ipv4);
    fill_ipv4(l->ipv4_configure[i], &out->ipv4_configure);
    fill_ipv6(l->ipv6[i], &out->ipv6);
    fill_ipv6(l->ipv6_configure[i], &out->ipv6_configure);
  }
}

// Commands and the leave hook are in place before the D-Bus thread starts. The result of
// dbus_int_run is what start-up sees.
int netmgr_client_start() {
  for (const command_t& c : commands) R52_Cmds_Register(c.code, c.handler, c.min_len);
  client_leave_hook_add(client_gone, nullptr);
  dbus_int_init(&dbus_int);
  connman_register(&connman, &dbus_int, cb_connman_event, nullptr);
  // A stand-in named by the hal file keeps answering for the announcement.
  if (!netmgr_has_source(&netmgr)) netmgr_set_source(&netmgr, connected_wifi, nullptr);
  return dbus_int_run(&dbus_int);
}

// Meant to run after the commands can no longer arrive, since they use the same connman state.
void netmgr_client_shut() { dbus_int_shut(&dbus_int); }
