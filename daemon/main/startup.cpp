// The daemon's start-up, main wait and orderly shutdown.
//
// Start-up runs on the main thread in a fixed order; each subsystem starts
// its own threads. The main thread then waits in the heartbeat, and stops the
// subsystems so that producers end before what they feed: acquisition before
// the survey and the database, the link servers before the database, the
// hardware last.
#include "main/startup.h"

#include "comm/broadcast.h"
#include "comm/r52_cmds.h"
#include "comm/serial.h"
#include "comm/server.h"
#include "etc/fsutil.h"
#include "etc/fw_upgrade.h"
#include "log/log.h"
#include "etc/sysroot.h"
#include "etc/udpbc.h"
#include "hw/acq.h"
#include "hw/netmgr.h"
#include "main/audio_cmds.h"
#include "main/accspect.h"
#include "main/alarm_link.h"
#include "main/aux.h"
#include "store/db.h"
#include "store/db_link.h"
#include "main/heartbeat.h"
#include "main/hw_cmds.h"
#include "main/cb_meas.h"
#include "main/fw_cmds.h"
#include "main/meas_cmds.h"
#include "main/netmgr_client.h"
#include "main/note_assign.h"
#include "main/params_cmds.h"
#include "etc/params.h"
#include "main/spect_proc.h"
#include "main/status.h"
#include "main/status_cmds.h"
#include "main/survey_link.h"
#include "main/system_cmds.h"
#include "main/versions.h"
#include "math/bg.h"
#include "math/dose.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// "/errors" is kept below this size; older lines move to "/errors.old".
constexpr int ERROR_LOG_MAX_SIZE = 512 * 1024;

// Link transports: Bluetooth RFCOMM channel, and the receive time-out after
// which a TCP client's half-received frame is dropped.
constexpr int BT_CHANNEL = 1;
constexpr int LINK_TIMEOUT_US = 500000;
constexpr const char* SERIAL_PORT = "/dev/ttyGS0";

struct level_def_t {
  const char* name;
  int display;
};

const level_def_t daemon_levels[] = {
    {"MAIN", 1},   {"SERCOMM", 1},  {"UINPUT", 1}, {"GADGET", 1},  {"STATUS", 1}, {"LEDS", 1},
    {"FW_UPGR", 1}, {"PARAMS", 1},  {"ACCSPC", 0}, {"GPP", 1},     {"UART", 0},   {"SIM_DATA", 1},
    {"GEOPU", 1},  {"DB", 1},       {"DB2", 0},    {"AUX", 1},     {"DBUS_INT", 1}, {"UDPBC", 1},
    {"DBUS", 1},   {"CONNMAN", 1},  {"GPPCOMM", 1}, {"HW", 1},
    {"SPECT", 1},  {"GAIN", 0},
    {"HW_DBG", 0},
};

void resolve(const char* path, char* out) { sysroot_path(path, out, sizeof params_files.secret); }

// Command-line overrides for a daemon outside the instrument (tests, a PC);
// they are never written to the parameter files.
struct link_options_t {
  int tcp_port;         // -1: the secret parameter; 0: any free port
  char serial_path[64]; // empty: the gadget port under the root
  int udp_port;         // discovery port; 0: any free port
  char announce_to[16]; // where announcements to all go
};
link_options_t link_options = {-1, "", UDPBC_PORT, UDPBC_ALL};

const char USAGE[] =
    "usage: corvid [-n | -d] [-r ROOT_DIRECTORY] [-p TCP_PORT] [-s SERIAL_DEVICE] [-u UDP_PORT]\n"
    "              [-a ANNOUNCE_ADDRESS]\n"
    "  -n                  stay in the foreground\n"
    "  -d                  detach from the terminal (the last of -n and -d wins)\n"
    "  -r ROOT_DIRECTORY   absolute directory under which every file of the daemon lives (default /)\n"
    "  -p TCP_PORT         link port instead of the configured one (0: any free port)\n"
    "  -s SERIAL_DEVICE    serial link device instead of /dev/ttyGS0 under the root\n"
    "  -u UDP_PORT         discovery port (default 4455; 0: any free port)\n"
    "  -a ANNOUNCE_ADDRESS IPv4 address the announcements go to (default 255.255.255.255)\n"
    "  -h, --help          print this help and exit\n";

bool port_number(const char* text) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  return *text && end && *end == 0 && errno == 0 && v >= 0 && v <= 65535;
}

} // namespace

void corvid_register_logs() {
  for (const level_def_t& l : daemon_levels) log_addlevel(l.name, 0, l.display, 0, 0, "");
  char errors[PATH_MAX];
  sysroot_path("/errors", errors, sizeof errors);
  log_seterror(1, 1, 0, ERROR_LOG_MAX_SIZE, errors);
}

void globals_init() {
  params_init(&params);
  resolve("/opt/cfg/secret", params_files.secret);
  resolve("/opt/cfg/public", params_files.public_);
  resolve("/opt/cfg/hal", params_files.hal);
  resolve("/opt/cfg/public_default", params_files.public_default);
  params_load(&params, params_files.secret, params_files.public_, params_files.hal,
              params_files.public_default);
  params_publish();
  spect_proc_init();
  versions_init(&versions);
  fw_init(&fw_upgrade, params.hal.firmware_path);
  dose_init();
  bg_init(&bg);
}

void cmdline_process(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-n") == 0)
      params.hal.daemonize = 0;
    else if (strcmp(argv[i], "-d") == 0)
      params.hal.daemonize = 1;
    else if (strcmp(argv[i], "-p") == 0 && i + 1 < argc)
      link_options.tcp_port = atoi(argv[++i]);
    else if (strcmp(argv[i], "-s") == 0 && i + 1 < argc)
      snprintf(link_options.serial_path, sizeof link_options.serial_path, "%s", argv[++i]);
    else if (strcmp(argv[i], "-u") == 0 && i + 1 < argc)
      link_options.udp_port = atoi(argv[++i]);
    else if (strcmp(argv[i], "-a") == 0 && i + 1 < argc)
      snprintf(link_options.announce_to, sizeof link_options.announce_to, "%s", argv[++i]);
    else if (strcmp(argv[i], "-r") == 0)
      ++i; // its directory is not an option
  }
}

int cmdline_check(int argc, char** argv, char* why, size_t size) {
  why[0] = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) return CMDLINE_HELP;
    if (strcmp(a, "-n") == 0 || strcmp(a, "-d") == 0) continue;
    bool known = strcmp(a, "-r") == 0 || strcmp(a, "-p") == 0 || strcmp(a, "-s") == 0 ||
                 strcmp(a, "-u") == 0 || strcmp(a, "-a") == 0;
    if (!known) {
      snprintf(why, size, a[0] == '-' ? "corvid: unknown option '%s'" : "corvid: unexpected argument '%s'", a);
      return CMDLINE_BAD;
    }
    if (i + 1 >= argc || !argv[i + 1][0]) {
      snprintf(why, size, "corvid: option %s needs a value", a);
      return CMDLINE_BAD;
    }
    const char* v = argv[++i];
    bool ok = true;
    if (a[1] == 'r') ok = v[0] == '/' && strlen(v) < PATH_MAX / 2;
    else if (a[1] == 'p' || a[1] == 'u') ok = port_number(v);
    else if (a[1] == 's') ok = strlen(v) < sizeof link_options.serial_path;
    else if (a[1] == 'a') {
      in_addr addr;
      ok = strlen(v) < sizeof link_options.announce_to && inet_pton(AF_INET, v, &addr) == 1;
    }
    if (!ok) {
      snprintf(why, size, "corvid: unusable value '%s' for option %s", v, a);
      return CMDLINE_BAD;
    }
  }
  return CMDLINE_RUN;
}

int cmdline_root(int argc, char** argv, const char** root) {
  *root = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-r") != 0) continue;
    if (i + 1 >= argc) return -1;
    *root = argv[++i];
  }
  return 0;
}

void daemonize(const int* keep, int keep_num) {
  pid_t pid = fork();
  if (pid < 0) exit(1);
  if (pid > 0) exit(0);
  setsid();
  struct rlimit rl;
  int max_fd = (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
                rl.rlim_cur < 65536)
                   ? (int)rl.rlim_cur
                   : 65536;
  for (int fd = max_fd - 1; fd >= 0; --fd) {
    bool kept = false;
    for (int k = 0; k < keep_num; ++k) kept = kept || keep[k] == fd;
    if (!kept) close(fd);
  }
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd == 0) {
    if (dup(0) < 0 || dup(0) < 0) {}
  }
  umask(027);
}

void startup_register_commands() {
  R52_Cmds_Register_Link();
  system_cmds_register();
  params_cmds_register();
  status_cmds_register();
  meas_cmds_register();
  fw_cmds_register();
  spect_proc_register_cmds();
  hw_cmds_register();
  audio_cmds_register();
  db_link_init();
  // The survey ring, the alarms and the accumulated spectra.
  note_assign_cmds_register();
  survey_link_init();
  alarm_link_init();
  accspect_init(&accspect);
  accspect_register();
}

int corvid_main(int argc, char** argv) {
  // The command line is checked before anything is read or written.
  char why[PATH_MAX];
  int cmdline = cmdline_check(argc, argv, why, sizeof why);
  if (cmdline == CMDLINE_HELP) {
    fputs(USAGE, stdout);
    return 0;
  }
  const char* root = nullptr;
  if (cmdline != CMDLINE_RUN || cmdline_root(argc, argv, &root) != 0 || (root && sysroot_set(root) != 0)) {
    if (!why[0]) snprintf(why, sizeof why, "corvid: unusable root directory");
    fprintf(stderr, "%s\n%s", why, USAGE);
    return 2;
  }
  // Writes to a reader that has gone (a closed pipe, a dropped socket) fail
  // with an error where they happen; they must not end the daemon.
  signal(SIGPIPE, SIG_IGN);
  // Before anything can ask the process to end, so no request is lost and a
  // signal during start-up ends the daemon in order once start-up is done.
  heartbeat_init();

  corvid_register_logs();
  log_write("MAIN", "TQ-70 Corvid arch:%s ver: %s\n", CORVID_ARCH, CORVID_VERSION);
  setenv("TZ", "UTC", 1);
  tzset();

  globals_init();
  cmdline_process(argc, argv);
  log_write("MAIN", "Serial:%s\n", params.secret.serial);

  if (params.hal.daemonize) {
    log_write("MAIN", "Daemonizing.\n");
    int keep[3];
    heartbeat_fds(keep);
    keep[2] = log_error_fd();
    daemonize(keep, 3);
  }

  char fifo[PATH_MAX];
  if (sysroot_path(params.hal.log_fifo, fifo, sizeof fifo) == 0) {
    if (strcmp(sysroot_get(), "/") != 0) fs_make_parent_dirs(fifo);
    log_create_fifo(fifo);
  }

  // The database is opened by the auxiliary task once the data partition
  // is there; its commands are connected before any client can send them.
  db_init(&db, params.hal.db_path, params.hal.db_indices_path, DB_FLAG_CHECK);
  startup_register_commands();
  netmgr_init(&netmgr);
  netmgr_client_start();
  aux_init(&aux);
  udpbc_set_identity(&broadcast_listener, aux_identity);
  udpbc_start_broadcast_listener(&broadcast_listener, link_options.announce_to, link_options.udp_port);
  status_init(&status);
  // Sound first: the hardware's start-up plays the welcome sound.
  sound_init();
  hw_callbacks_t hardware = hw_cmds_callbacks();
  hardware.welcome = sound_welcome;
  hw_init(&hw, &hardware);
  const acq_callbacks_t measurement = {cb_gpp_counter_event, cb_gpp_spect_event, cb_sim_spect_event,
                                       cb_sim_total_event, 0};
  acq_init(&acq, &measurement);
  broadcast_init(R52_Broadcast_Filter);
  const secret_t secret = params_secret();
  int port = link_options.tcp_port >= 0 ? link_options.tcp_port : secret.tcpip_port;
  server_set_allowed(&server, secret.link_allow);
  if (server.allow.restricted) log_write("MAIN", "Links only from loopback and: %s\n", secret.link_allow);
  server_init(&server, port, BT_CHANNEL, cb_comm_data_event,
              (int)sizeof(RLK_context_t), LINK_TIMEOUT_US);
  char serial_path[PATH_MAX];
  if (link_options.serial_path[0])
    snprintf(serial_path, sizeof serial_path, "%s", link_options.serial_path);
  else
    sysroot_path(SERIAL_PORT, serial_path, sizeof serial_path);
  serial_init(&serial, serial_path, cb_comm_data_event, (int)sizeof(RLK_context_t),
              LINK_TIMEOUT_US);
  // The gadget port serves the link in every USB mode but 1.
  if (params_public().usb_mode != 1) serial_run(&serial);

  heartbeat_run();

  // The measurement stops first: nothing may feed the survey, the alarms or
  // the database once they begin to close.
  acq_shut(&acq);
  survey_link_shut();
  db_write_log_text(&db, DB_LOG_SYSTEM, "System shutdown.");
  aux_shut(&aux);
  udpbc_shut_broadcast_listener(&broadcast_listener);
  status_shut(&status);
  sound_shut();
  server_shut(&server);
  serial_shut(&serial);
  fw_shut(&fw_upgrade);
  netmgr_client_shut();
  db_shut(&db);
  netmgr_shut(&netmgr);
  heartbeat_shut();
  hw_shut(&hw);
  log_close();
  return 0;
}
