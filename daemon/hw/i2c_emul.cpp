// The emulated I2C buses of the PC instrument: register models.
#include "hw/i2c_emul.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// A value file, read again at every transaction: it is a few bytes, and
// file times are too coarse to tell two quick writes apart.
struct value_file_t {
  // Set by the owning model's constructor to the directory given to i2c_emul_start plus the
  // model's file name.
  std::string path;

  // true when the file is there (values then holds its numbers).
  bool refresh(std::vector<long>* values) {
    // A missing file returns false before values is cleared, so the model keeps what it last
    // loaded, or its power-on registers.
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return false;
    values->clear();
    char line[512];
    while (fgets(line, sizeof line, f)) {
      char* hash = strchr(line, '#');
      if (hash) *hash = 0;
      char* p = line;
      for (;;) {
        while (*p && isspace((unsigned char)*p)) ++p;
        if (!*p) break;
        char* end;
        // Base 0 takes decimal, 0x-hexadecimal and, with a leading 0, octal; several numbers may
        // share a line, and the numbers of all lines are appended in order.
        long v = strtol(p, &end, 0);
        if (end == p) break; // not a number: the rest of the line is ignored
        values->push_back(v);
        p = end;
      }
    }
    fclose(f);
    return true;
  }
};

// One model per bus and address. emul_transfer calls refresh, then set_pointer with the first
// written byte, write for each later byte, then read once per byte asked for. ptr outlives the
// transaction, so a register chosen in one transfer is the one read in the next.
struct device_t {
  int bus, addr;
  // Set through i2c_emul_set_absent; nonzero makes present false, and every transfer to the device
  // then fails.
  int absent = 0;
  uint8_t ptr = 0;
  explicit device_t(int b, int a) : bus(b), addr(a) {}
  virtual ~device_t() = default;
  virtual bool present() { return !absent; }
  // The first written byte of a transaction.
  virtual void set_pointer(uint8_t p) { ptr = p; }
  virtual void write(uint8_t value) = 0;
  virtual uint8_t read() = 0;
  virtual void refresh() {}
};

// A device with byte registers and an auto-incrementing pointer.
struct reg_device_t : device_t {
  uint8_t regs[256] = {};
  using device_t::device_t;
  // The pointer is a uint8_t, so a run past register 255 wraps to 0.
  void write(uint8_t v) override { on_write(ptr, v), ptr++; }
  uint8_t read() override { return on_read(ptr++); }
  virtual void on_write(uint8_t reg, uint8_t v) { regs[reg] = v; }
  virtual uint8_t on_read(uint8_t reg) { return regs[reg]; }
  // Stores v big-endian over two registers, with reg + 1 wrapping at 255; e.g. -2 gives 0xFF, then
  // 0xFE.
  void set16(uint8_t reg, long v) {
    regs[reg] = (uint8_t)((unsigned long)v >> 8);
    regs[(uint8_t)(reg + 1)] = (uint8_t)v;
  }
};

struct max17049_t : reg_device_t {
  value_file_t file;
  std::vector<long> values;
  max17049_t(const std::string& dir) : reg_device_t(BOARD_I2C_BATT, BOARD_ADDR_MAX17049) {
    file.path = dir + "/max17049";
    power_on();
  }
  void power_on() {
    // 3.9 V, 80 %, discharging at 0.4 %/h.
    set16(0x02, 24960);
    set16(0x04, 80 << 8);
    set16(0x06, 0);
    set16(0x08, 0x0011);
    set16(0x16, -2);
  }
  void refresh() override {
    if (!file.refresh(&values)) return;
    // The file's VCELL SOC CRATE VERSION go to these registers in this order; extra numbers are
    // ignored, and a shorter file leaves the remaining registers as they were.
    static const uint8_t order[] = {0x02, 0x04, 0x16, 0x08};
    for (size_t i = 0; i < values.size() && i < sizeof order; ++i) set16(order[i], values[i]);
  }
  void on_write(uint8_t reg, uint8_t v) override {
    // Writing 0x54 then 0x00 in one transaction from pointer 0xFE stores 0x54 in 0xFE before 0x00
    // reaches 0xFF, and that restores the power-on values.
    regs[reg] = v;
    // A command takes effect with its low byte.
    if (reg == 0xFF && regs[0xFE] == 0x54 && v == 0x00) power_on();
  }
};

struct max44007_t : reg_device_t {
  value_file_t file;
  std::vector<long> values;
  max44007_t(const std::string& dir) : reg_device_t(BOARD_I2C_BATT, BOARD_ADDR_MAX44007) {
    file.path = dir + "/max44007";
    regs[0x03] = 0x6A; // 256 lux
  }
  void refresh() override {
    if (!file.refresh(&values)) return;
    // LUX_HIGH and LUX_LOW keep only their low 8 bits.
    if (values.size() > 0) regs[0x03] = (uint8_t)values[0];
    if (values.size() > 1) regs[0x04] = (uint8_t)values[1];
  }
};

// Keeps only the three select registers; bytes written to any other register are dropped, and such
// registers read back as 0.
struct tca6507_t : device_t {
  std::string state_path;
  uint8_t select[3] = {};
  int writes = 0;
  bool auto_inc = false;
  tca6507_t(const std::string& dir) : device_t(BOARD_I2C_BATT, BOARD_ADDR_TCA6507), state_path(dir + "/leds") {}
  // Bit 0x10 of the pointer byte turns on auto-increment, and the low four bits pick the register;
  // without that bit every byte goes to the same register.
  void set_pointer(uint8_t p) override {
    auto_inc = p & 0x10;
    ptr = p & 0x0F;
  }
  void write(uint8_t v) override {
    if (ptr < 3) select[ptr] = v;
    // Auto-increment wraps from register 10 back to 0.
    if (auto_inc) ptr = ptr >= 10 ? 0 : ptr + 1;
    writes++;
  }
  uint8_t read() override {
    uint8_t v = ptr < 3 ? select[ptr] : 0;
    if (auto_inc) ptr = ptr >= 10 ? 0 : ptr + 1;
    return v;
  }
  // Called once a transaction has ended: publishes what the LEDs show.
  void publish() {
    char text[64];
    int n = 0;
    for (int i = 0; i < 7; ++i) {
      int s0 = select[0] >> i & 1, s1 = select[1] >> i & 1, s2 = select[2] >> i & 1;
      // Per LED, select 2 clear gives 0; otherwise select 1 clear gives 1; otherwise select 0
      // picks 3 or 2. E.g. all three registers at 0x01 publish "3 0 0 0 0 0 0".
      int state = !s2 ? 0 : !s1 ? 1 : s0 ? 3 : 2;
      n += snprintf(text + n, sizeof text - (size_t)n, i ? " %d" : "%d", state);
    }
    snprintf(text + n, sizeof text - (size_t)n, "\n");
    // The text goes to a side file that is then renamed over the state file, so a reader never
    // sees a half-written line.
    std::string tmp = state_path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) return;
    fputs(text, f);
    fclose(f);
    rename(tmp.c_str(), state_path.c_str());
  }
};

struct mpu9150_t : reg_device_t {
  value_file_t file;
  std::vector<long> values;
  mpu9150_t(const std::string& dir) : reg_device_t(BOARD_I2C_AUX, BOARD_ADDR_MPU9150) {
    file.path = dir + "/mpu9150";
    regs[117] = 0x68; // WHO_AM_I
    regs[107] = 0x40; // asleep after power-on
    set16(63, 16384); // lying flat: 1 g on z
    set16(65, -3400); // 25 degrees
  }
  void refresh() override {
    if (!file.refresh(&values)) return;
    // Accelerometer x y z and temperature sit in order from register 59,
    // then the gyroscope from 67.
    static const uint8_t order[] = {59, 61, 63, 65, 67, 69, 71};
    // The first seven numbers land big-endian from register 59 on; values keeps every number, and
    // the magnetometer takes MX MY MZ from positions 7 to 9.
    for (size_t i = 0; i < values.size() && i < sizeof order; ++i) set16(order[i], values[i]);
  }
  // Bit 1 of register 55; the magnetometer answers only while it is set.
  bool bypass() const { return regs[55] & 0x02; }
};

struct ak8975_t : reg_device_t {
  mpu9150_t* host;
  int polls_left = 0;
  ak8975_t(mpu9150_t* h) : reg_device_t(BOARD_I2C_AUX, BOARD_ADDR_AK8975), host(h) { regs[0] = 0x48; }
  bool present() override { return !absent && host->present() && host->bypass(); }
  void on_write(uint8_t reg, uint8_t v) override {
    regs[reg] = v;
    // A write of 1 to register 10 re-reads the host's file and stores MX MY MZ little-endian in
    // registers 3 to 8, with missing numbers as 0, and sets register 2.
    if (reg == 10 && v == 1) { // single measurement
      host->refresh();
      const std::vector<long>& val = host->values;
      for (int k = 0; k < 3; ++k) {
        long raw = (size_t)(7 + k) < val.size() ? val[7 + k] : 0;
        regs[3 + 2 * k] = (uint8_t)raw;
        regs[4 + 2 * k] = (uint8_t)((unsigned long)raw >> 8);
      }
      regs[2] = 1;
      polls_left = 1; // busy for one poll of the mode register
    }
  }
  uint8_t on_read(uint8_t reg) override {
    // Trace after a measurement starts: the first poll drops polls_left to 0 and returns 1, the
    // second clears register 10 but still returns 1, and the third returns 0.
    if (reg == 10 && regs[10] == 1) {
      if (polls_left-- <= 0) regs[10] = 0;
      return 1;
    }
    return regs[reg];
  }
};

// Serves the NMEA file through pointer values 0xFD, 0xFE and 0xFF rather than through byte
// registers.
struct neo6_t : device_t {
  struct {
    std::string path;
    struct timespec mtime = {0, 0};
    off_t size = -1;
    bool present = false;
  } file;
  std::vector<std::string> lines;
  size_t next = 0;
  int handed_out = 0;
  std::string waiting;
  neo6_t(const std::string& dir) : device_t(BOARD_I2C_AUX, BOARD_ADDR_NEO6) { file.path = dir + "/gps.nmea"; }
  void refresh() override {
    struct stat st;
    bool exists = stat(file.path.c_str(), &st) == 0;
    // The re-read is skipped while existence, modification time and size are unchanged; any change
    // drops the loaded lines and restarts the replay from the first one.
    if (exists == file.present && (!exists || (st.st_mtim.tv_sec == file.mtime.tv_sec &&
                                               st.st_mtim.tv_nsec == file.mtime.tv_nsec && st.st_size == file.size)))
      return;
    file.present = exists;
    lines.clear();
    next = 0;
    if (!exists) return;
    file.mtime = st.st_mtim;
    file.size = st.st_size;
    FILE* f = fopen(file.path.c_str(), "r");
    if (!f) return;
    std::string cur;
    int c;
    while ((c = fgetc(f)) != EOF) {
      cur.push_back((char)c);
      if (c == '\n') lines.push_back(cur), cur.clear();
    }
    // A last line without a newline is ended with CR LF, so it still reads as a whole sentence.
    if (!cur.empty()) lines.push_back(cur + "\r\n");
    fclose(f);
  }
  void set_pointer(uint8_t p) override {
    ptr = p;
    // Asking for the byte count is when the receiver has produced its next
    // sentence.
    if (p == 0xFD && waiting.empty() && !lines.empty()) {
      // A sentence still being read is not replaced; after the last line, the lines repeat from
      // the first.
      waiting = lines[next];
      next = (next + 1) % lines.size();
      handed_out++;
    }
  }
  void write(uint8_t) override {}
  uint8_t read() override {
    // The count is capped at 0xFFFF to fit two bytes; e.g. a 40-byte line reads 0x00, 0x28, then
    // its bytes one by one.
    size_t n = waiting.size() > 0xFFFF ? 0xFFFF : waiting.size();
    if (ptr == 0xFD) {
      ptr = 0xFE;
      return (uint8_t)(n >> 8);
    }
    if (ptr == 0xFE) {
      ptr = 0xFF;
      return (uint8_t)n;
    }
    if (ptr != 0xFF || waiting.empty()) return 0xFF; // an empty stream reads 0xFF
    uint8_t b = (uint8_t)waiting[0];
    waiting.erase(0, 1);
    return b;
  }
};

// All model state; every entry point below takes lock before touching it.
struct bus_emul_t {
  std::mutex lock;
  bool active = false;
  std::vector<std::unique_ptr<device_t>> devices;
  // leds and gps point into devices for publish and the query calls; stop clears them before
  // devices, so neither outlives its model.
  tca6507_t* leds = nullptr;
  neo6_t* gps = nullptr;
  // A transfer on a descriptor not listed here fails.
  std::vector<std::pair<int, int>> fds; // descriptor, bus
};

bus_emul_t emul;

device_t* find(int bus, int addr) {
  for (auto& d : emul.devices)
    if (d->bus == bus && d->addr == addr) return d.get();
  return nullptr;
}

int emul_open(int bus) {
  std::lock_guard<std::mutex> g(emul.lock);
  if (!emul.active || (bus != BOARD_I2C_AUX && bus != BOARD_I2C_BATT)) return -1;
  // The eventfd only supplies a unique real descriptor to stand for the bus; nothing is read from
  // it.
  int fd = eventfd(0, EFD_CLOEXEC);
  if (fd == 0) { // 0 means "not open" to the callers
    // dup returns the lowest free number, which is above 0 while descriptor 0 is still open.
    int moved = dup(fd);
    close(fd);
    fd = moved;
  }
  // A failed eventfd gives -1, which is returned without being recorded.
  if (fd > 0) emul.fds.emplace_back(fd, bus);
  return fd;
}

int emul_transfer(int fd, int addr, const uint8_t* tx, int tx_len, uint8_t* rx, int rx_len) {
  std::lock_guard<std::mutex> g(emul.lock);
  int bus = -1;
  for (auto& [f, b] : emul.fds)
    if (f == fd) bus = b;
  // An unknown descriptor, an unknown address, inactive emulation or an absent device all answer
  // -1, like a device that does not acknowledge.
  device_t* d = bus >= 0 ? find(bus, addr) : nullptr;
  if (!emul.active || !d || !d->present()) return -1;
  // Models reload their files before each transaction, so a changed file shows at the next read.
  d->refresh();
  if (tx_len > 0) {
    d->set_pointer(tx[0]);
    for (int i = 1; i < tx_len; ++i) d->write(tx[i]);
  }
  for (int i = 0; i < rx_len; ++i) rx[i] = d->read();
  // Only a transaction that wrote at least one byte after the pointer republishes the LED file; a
  // pointer-only write or a plain read does not.
  if (d == emul.leds && tx_len > 1) emul.leds->publish();
  return 0;
}

void emul_close(int fd) {
  std::lock_guard<std::mutex> g(emul.lock);
  // Only descriptors this back end issued are closed; any other descriptor is ignored.
  for (size_t i = 0; i < emul.fds.size(); ++i)
    if (emul.fds[i].first == fd) {
      emul.fds.erase(emul.fds.begin() + (long)i);
      close(fd);
      return;
    }
}

const i2c_ops_t emul_ops = {"emulated board", emul_open, emul_transfer, emul_close};

} // namespace

// Rebuilds every model from its power-on state on each call. The magnetometer keeps a raw pointer
// to the motion model, and that pointer stays valid while ownership moves into devices.
int i2c_emul_start(const char* dir) {
  if (!dir || !dir[0]) return -1;
  {
    std::lock_guard<std::mutex> g(emul.lock);
    std::string d = dir;
    emul.devices.clear();
    auto leds = std::make_unique<tca6507_t>(d);
    auto gps = std::make_unique<neo6_t>(d);
    auto mpu = std::make_unique<mpu9150_t>(d);
    emul.leds = leds.get();
    emul.gps = gps.get();
    auto mag = std::make_unique<ak8975_t>(mpu.get());
    emul.devices.push_back(std::move(leds));
    emul.devices.push_back(std::make_unique<max44007_t>(d));
    emul.devices.push_back(std::make_unique<max17049_t>(d));
    emul.devices.push_back(std::move(mpu));
    emul.devices.push_back(std::move(mag));
    emul.devices.push_back(std::move(gps));
    emul.active = true;
  }
  // The back end is selected after the lock is released, once the models are ready to answer.
  i2c_use(&emul_ops);
  return 0;
}

void i2c_emul_stop() {
  // Deselected first, so new calls go to the Linux back end while the models are torn down.
  i2c_use(nullptr);
  std::lock_guard<std::mutex> g(emul.lock);
  emul.active = false;
  // Closes every descriptor still issued; their holders get -1 from any later transfer.
  for (auto& [fd, bus] : emul.fds) close(fd);
  emul.fds.clear();
  emul.leds = nullptr;
  emul.gps = nullptr;
  emul.devices.clear();
}

const i2c_ops_t* i2c_emul_ops() { return &emul_ops; }

void i2c_emul_set_absent(int bus, int addr, int absent) {
  std::lock_guard<std::mutex> g(emul.lock);
  // An unknown bus or address is ignored.
  if (device_t* d = find(bus, addr)) d->absent = absent;
}

void i2c_emul_led_selects(uint8_t select[3], int* writes) {
  std::lock_guard<std::mutex> g(emul.lock);
  // All zeros while no models exist.
  for (int i = 0; i < 3; ++i) select[i] = emul.leds ? emul.leds->select[i] : 0;
  if (writes) *writes = emul.leds ? emul.leds->writes : 0;
}

int i2c_emul_gps_lines() {
  std::lock_guard<std::mutex> g(emul.lock);
  return emul.gps ? emul.gps->handed_out : 0;
}
