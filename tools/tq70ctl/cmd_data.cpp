// spectrum, records and download: measurement and stored records brought
// to files on the PC.
#include "ctl.h"

#include "rlk_comm/r52_client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

const struct {
  const char* name;
  int kind;       // record kind (id lists)
  int prepare;    // bulk type of one record, 0: none
} kinds[] = {{"survey", 1, R52_TXB_SURVEY}, {"identify", 2, 0},         {"log", 3, R52_TXB_LOG},
             {"alarm", 4, R52_TXB_ALARM},   {"note", 5, R52_TXB_NOTE},  {"stab", 6, R52_TXB_STAB},
             {"calib", 7, R52_TXB_CALIB_LOG}, {"assay", 8, R52_TXB_ASSAY}, {"test", 0, R52_TXB_TEST_PATTERN}};

int prepare_type(const std::string& name) {
  for (const auto& k : kinds)
    if (name == k.name) return k.prepare;
  return -1;
}

// Selects buffer 0, prepares it and pulls it whole.
int bulk(CtlLink& l, uint32_t type, uint32_t a1, uint32_t a3, uint32_t a4, std::vector<uint8_t>* out,
         uint32_t* count) {
  struct R52_tx_buff_info info;
  if (int rc = l.check(R52_tx_buff_info(l.id(), 0, &info, 1), "transfer")) return rc;
  R52_tx_buff_prepare_req req{};
  req.type = type;
  req.args[1] = a1;
  req.args[3] = a3;
  req.args[4] = a4;
  R52_tx_buff_prepare_rsp rsp;
  if (int rc = l.check(R52_tx_buff_prepare(l.id(), &req, &rsp, 1), "prepare")) return rc;
  *count = rsp.args[0];
  auto chunk = std::make_unique<R52_tx_buff_get_rsp>();
  for (;;) {
    R52_tx_buff_get_req g = {(uint32_t)out->size(), R52_TX_CHUNK_SIZE, 0};
    if (int rc = l.check(R52_tx_buff_get(l.id(), &g, chunk.get(), 1), "transfer")) return rc;
    if (chunk->length == 0) break;
    if (out->size() + chunk->length > RLK_TX_BUFFER_SIZE)
      return ctl_fail(EXIT_REFUSED, "transfer longer than the instrument's buffer");
    out->insert(out->end(), chunk->buff, chunk->buff + chunk->length);
  }
  return EXIT_OK;
}

int write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return ctl_fail(EXIT_FILE, "cannot write " + path + ": " + strerror(errno));
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = fclose(f) == 0 && ok;
  return ok ? EXIT_OK : ctl_fail(EXIT_FILE, "cannot write " + path);
}

} // namespace

int ctl_record_kind(const std::string& name) {
  for (const auto& k : kinds)
    if (name == k.name && k.kind) return k.kind;
  return -1;
}

long long ctl_parse_date(const std::string& text, bool end_of_day) {
  if (text.empty()) return -1;
  char* end = nullptr;
  long long secs = strtoll(text.c_str(), &end, 10);
  if (*end == 0 && text.find('-') == std::string::npos) return secs >= 0 ? secs : -1;
  tm t{};
  const char* rest = strptime(text.c_str(), "%Y-%m-%d", &t);
  if (!rest) return -1;
  if (*rest == 0) {
    if (end_of_day) t.tm_hour = 23, t.tm_min = 59, t.tm_sec = 59;
  } else if (!((*rest == 'T' || *rest == ' ') && (rest = strptime(rest + 1, "%H:%M:%S", &t)) && *rest == 0)) {
    return -1;
  }
  return (long long)timegm(&t);
}

int cmd_spectrum(CtlLink& l, const ctl_options_t& o) {
  if (o.output.empty()) return ctl_fail(EXIT_USAGE, "spectrum needs -o FILE");
  if (o.seconds <= 0) return ctl_fail(EXIT_USAGE, "--seconds must be at least 1");
  l.collect({R52_EVT_SPECTRUM});
  if (int rc = l.check(R52_set_event_filter(l.id(), 1, 1), "event filter")) return rc;
  std::vector<uint64_t> sum(R52_SPECTRUM_CHANNELS, 0);
  uint64_t live = 0, clock = 0;
  int seconds = 0;
  ctl_event_t e;
  const size_t head = offsetof(R52_spectrum_event, spectrum) + offsetof(R52_spectrum_data, spectrum);
  while (seconds < o.seconds) {
    if (!l.next_event(&e, 5000, &ctl_interrupted)) {
      if (ctl_interrupted) return ctl_fail(EXIT_USAGE, "interrupted; nothing written");
      if (l.lost()) return ctl_fail(EXIT_LINK_LOST, "link to " + l.where() + " lost");
      return ctl_fail(EXIT_TIMEOUT, "no spectrum from " + l.where() + " for 5 s");
    }
    // The live 1024-channel spectrum of each second; the rest is not summed.
    if (e.payload.size() < head + 4 * R52_SPECTRUM_CHANNELS) continue;
    auto ev = std::make_unique<R52_spectrum_event>();
    memcpy(ev.get(), e.payload.data(), sizeof *ev);
    if (ev->type != R52_SPECT_LIVE || ev->spectrum.nch != R52_SPECTRUM_CHANNELS) continue;
    for (int i = 0; i < R52_SPECTRUM_CHANNELS; ++i) sum[i] += ev->spectrum.spectrum[i];
    live += ev->spectrum.live_time;
    clock += ev->spectrum.clock_time;
    ++seconds;
  }
  R52_set_event_filter(l.id(), 0, 1);
  // The simulator's format: live and clock time in microseconds, then the counts.
  std::string text = std::to_string(live) + "\n" + std::to_string(clock) + "\n";
  for (uint64_t c : sum) text += std::to_string(c) + "\n";
  if (int rc = write_file(o.output, text)) return rc;
  printf("%d s of live spectrum written to %s\n", seconds, o.output.c_str());
  return EXIT_OK;
}

int cmd_records(CtlLink& l, const ctl_options_t& o) {
  int kind = ctl_record_kind(o.args[1]);
  if (kind < 0) return ctl_fail(EXIT_USAGE, "unknown record kind '" + o.args[1] + "'");
  long long from = o.from.empty() ? 0 : ctl_parse_date(o.from, false);
  long long to = o.to.empty() ? (long long)time(nullptr) : ctl_parse_date(o.to, true);
  if (from < 0 || to < 0 || to > 0xFFFFFFFFLL || from > 0xFFFFFFFFLL)
    return ctl_fail(EXIT_USAGE, "dates are YYYY-MM-DD, YYYY-MM-DDTHH:MM:SS (UTC) or seconds since 1970");
  // The store reads a range only when both ends are non-zero; 0 means all.
  if (from == 0 && !o.to.empty()) from = 1;
  std::vector<uint8_t> data;
  uint32_t count = 0;
  if (int rc = bulk(l, R52_TXB_ID_LIST, (uint32_t)kind, (uint32_t)from, (uint32_t)to, &data, &count)) return rc;
  for (size_t i = 0; i + 4 <= data.size(); i += 4) {
    uint32_t id;
    memcpy(&id, data.data() + i, 4);
    printf("%u\n", id);
  }
  return EXIT_OK;
}

int cmd_download(CtlLink& l, const ctl_options_t& o) {
  int type = prepare_type(o.args[1]);
  if (type <= 0) return ctl_fail(EXIT_USAGE, "records of kind '" + o.args[1] + "' cannot be downloaded");
  if (o.output.empty()) return ctl_fail(EXIT_USAGE, "download needs -o FILE");
  char* end = nullptr;
  long long id = strtoll(o.args[2].c_str(), &end, 10);
  if (*end != 0 || id < 0 || id > 0xFFFFFFFFLL) return ctl_fail(EXIT_USAGE, "record id must be a number");
  std::vector<uint8_t> data;
  uint32_t count = 0;
  if (int rc = bulk(l, (uint32_t)type, (uint32_t)id, 0, 0, &data, &count)) return rc;
  if (int rc = write_file(o.output, std::string(data.begin(), data.end()))) return rc;
  printf("%zu bytes written to %s\n", data.size(), o.output.c_str());
  return EXIT_OK;
}
