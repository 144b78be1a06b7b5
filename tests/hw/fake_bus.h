// A scripted front end behind the device seam: it records every SPI message
// word for word and answers reads from a register store, so tests can check
// the wire format itself and inject faults.
#pragma once

#include "hw/gpp.h"
#include "hw/hwio.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <poll.h>
#include <vector>

struct FakeBus {
  std::vector<std::vector<uint16_t>> msgs;   // every 16-bit message sent
  std::map<uint16_t, std::vector<uint16_t>> regs; // read answers by address
  bool fail = false;                          // every transfer fails
  int irq_level = 0;

  static FakeBus*& current() {
    static FakeBus* bus = nullptr;
    return bus;
  }
  FakeBus() {
    current() = this;
    static const hwio_ops_t ops = {
        "fake",
        [](int, int) { return 100; },
        [](int, char, int) { return 0; },
        [](int, const void* tx, void* rx, int len, int, int bits) { return current()->transfer(tx, rx, len, bits); },
        [](int) {},
        [](const char* label) { return strcmp(label, "IRQ") == 0 ? 9 : -1; },
        [](int, int) { return 0; },
        [](int, int* v) {
          *v = current()->irq_level;
          return 0;
        },
        [](int, int) { return 0; },
        [](int) { return -1; },
        [](int) {},
        [](int) { return 0; },
        POLLPRI,
    };
    hwio_use(&ops);
    spi.spi_file = 100;
    memset(&gpp, 0, sizeof gpp);
    gpp.spi = &spi;
    gpp.baud_rate = 6000000;
    gpp.irq_fd = -1;
    gpp_set_params(&gpp, 400, 1000, 0.25f, 1, 1);
    regs[GPP_REG_AUX_STATUS] = {1};
  }
  ~FakeBus() {
    hwio_use(nullptr);
    current() = nullptr;
  }

  int transfer(const void* tx, void* rx, int len, int bits) {
    if (fail || bits != 16) return -1;
    const uint16_t* w = (const uint16_t*)tx;
    uint16_t* r = (uint16_t*)rx;
    int n = len / 2;
    msgs.emplace_back(w, w + n);
    for (int i = 0; i < n; ++i) r[i] = 0x5A5A; // neither command nor turnaround is data
    if (!(w[0] & GPP_WRITE)) {
      auto it = regs.find(w[0]);
      for (int i = 2; it != regs.end() && i < n && i - 2 < (int)it->second.size(); ++i) r[i] = it->second[i - 2];
    } else if ((w[0] & 0x7FFF) == GPP_REG_CONTROL && n == 2) {
      regs[GPP_REG_CONTROL] = {w[1]}; // the control register reads back
    }
    return len;
  }
  // Messages whose first word is cmd.
  std::vector<std::vector<uint16_t>> sent(uint16_t cmd) const {
    std::vector<std::vector<uint16_t>> out;
    for (const auto& m : msgs)
      if (m[0] == cmd) out.push_back(m);
    return out;
  }

  spi_t spi{};
  gpp_t gpp;
};
