// spectrum, records and download: measurement and stored records brought
// to files on the PC.
#include "ctl.h"
#include "ctl_json.h"
#include "ctl_output.h"
#include "exp_time.h"

#include "rlk_comm/r52_client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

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

// The daemon lists at most this many ids of a kind, from the oldest.
constexpr size_t kMaxListedIds = 10000;

// The result of bulk() when the instrument refused to prepare and the
// caller asked to tell the user why itself.
constexpr int PREPARE_REFUSED = -1;

// Selects buffer 0, prepares it and pulls it whole. With quiet_refusal a
// refused preparation is PREPARE_REFUSED, and nothing is printed.
int bulk(CtlLink& l, uint32_t type, uint32_t a1, uint32_t a3, uint32_t a4, std::vector<uint8_t>* out,
         uint32_t* count, bool quiet_refusal = false) {
  struct R52_tx_buff_info info;
  if (int rc = l.check(R52_tx_buff_info(l.id(), 0, &info, 1), "transfer")) return rc;
  R52_tx_buff_prepare_req req{};
  req.type = type;
  req.args[1] = a1;
  req.args[3] = a3;
  req.args[4] = a4;
  R52_tx_buff_prepare_rsp rsp;
  int prepared = R52_tx_buff_prepare(l.id(), &req, &rsp, 1);
  if (prepared == RLK_ERROR_REPLY && quiet_refusal) return PREPARE_REFUSED;
  if (int rc = l.check(prepared, "prepare")) return rc;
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
  if (int rc = ctl_check_format(o, "spectrum", {"txt", "n42", "csv"})) return rc;
  OutputFile out;
  if (int rc = out.open(o.output)) return rc;
  l.collect({R52_EVT_SPECTRUM});
  if (int rc = l.check(R52_set_event_filter(l.id(), 1, 1), "event filter")) return rc;
  std::vector<uint64_t> sum(R52_SPECTRUM_CHANNELS, 0);
  uint64_t live = 0, clock = 0;
  int seconds = 0;
  const long long started = (long long)time(nullptr);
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
  exp_spectrum_t sum_spectrum;
  sum_spectrum.counts = sum;
  sum_spectrum.live_us = (long long)live;
  sum_spectrum.real_us = (long long)clock;
  sum_spectrum.start_s = started;
  char what[64];
  snprintf(what, sizeof what, "live sum of %d s", seconds);
  if (int rc = ctl_write_spectrum(l, o, sum_spectrum, what, &out)) return rc;
  printf("%d s of live spectrum written to %s\n", seconds, o.output.c_str());
  return EXIT_OK;
}

// The instrument accumulates for this client alone and sends its progress
// to this client only, whatever the event filter says.
int cmd_accumulate(CtlLink& l, const ctl_options_t& o) {
  if (o.output.empty()) return ctl_fail(EXIT_USAGE, "accumulate needs -o FILE");
  char* end = nullptr;
  long seconds = strtol(o.args[1].c_str(), &end, 10);
  if (o.args[1].empty() || *end || seconds < 1 || seconds > 86400)
    return ctl_fail(EXIT_USAGE, "SECONDS must be a number from 1 to 86400");
  if (int rc = ctl_check_format(o, "accumulate", {"txt", "n42", "csv"})) return rc;
  OutputFile out;
  if (int rc = out.open(o.output)) return rc;
  l.collect({R52_EVT_SPECTRUM});
  if (int rc = l.check(R52_clear_accumulated_spectrum(l.id(), 1), "clear")) return rc;
  if (int rc = l.check(R52_start_accumulated_spectrum(l.id(), (uint32_t)seconds, 1), "accumulate")) return rc;
  const long long started = (long long)time(nullptr);
  auto last = std::make_unique<R52_spectrum_event>();
  uint32_t done = 0;
  ctl_event_t e;
  while (done < (uint32_t)seconds) {
    if (!l.next_event(&e, 5000, &ctl_interrupted)) {
      R52_stop_accumulated_spectrum(l.id(), 1);
      if (ctl_interrupted) return ctl_fail(EXIT_USAGE, "interrupted; accumulation stopped, nothing written");
      if (l.lost()) return ctl_fail(EXIT_LINK_LOST, "link to " + l.where() + " lost");
      return ctl_fail(EXIT_TIMEOUT, "no accumulated spectrum from " + l.where() + " for 5 s");
    }
    if (e.payload.size() != sizeof(R52_spectrum_event)) continue;
    auto ev = std::make_unique<R52_spectrum_event>();
    memcpy(ev.get(), e.payload.data(), sizeof *ev);
    if (ev->type != R52_SPECT_ACCUMULATED || ev->spectrum.nch != R52_SPECTRUM_CHANNELS) continue;
    done = ev->spectrum.act_sample;
    last = std::move(ev);
  }
  // The accumulation's times travel as 32-bit microseconds: past about
  // 4294 s they have wrapped and no file may carry them as they came.
  std::string why;
  if (exp_check_link_times(last->spectrum.live_time, last->spectrum.clock_time, done, &why) != 0)
    return ctl_fail(EXIT_REFUSED, "accumulated spectrum not written: " + why);
  exp_spectrum_t acc;
  acc.counts.assign(last->spectrum.spectrum, last->spectrum.spectrum + R52_SPECTRUM_CHANNELS);
  acc.live_us = last->spectrum.live_time;
  acc.real_us = last->spectrum.clock_time;
  acc.start_s = started;
  char what[64];
  snprintf(what, sizeof what, "accumulated spectrum of %u s", done);
  if (int rc = ctl_write_spectrum(l, o, acc, what, &out)) return rc;
  printf("%u s of accumulated spectrum written to %s\n", done, o.output.c_str());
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
  std::vector<uint32_t> ids;
  if (int rc = ctl_fetch_ids(l, kind, (uint32_t)from, (uint32_t)to, &ids)) return rc;
  if (o.json) {
    // An empty list is printed too, so that a script always reads JSON; the
    // exit code still says nothing was found.
    fputs(ctl_ids_json(o.args[1], ids).c_str(), stdout);
    if (ids.empty()) return EXIT_TIMEOUT;
    return EXIT_OK;
  }
  if (ids.empty()) {
    // Said on the error stream: the list a script reads stays empty.
    std::string range;
    if (!o.from.empty()) range += " from " + o.from;
    if (!o.to.empty()) range += " up to " + o.to;
    return ctl_fail(EXIT_TIMEOUT, "no " + o.args[1] + " records" + range);
  }
  for (uint32_t id : ids) printf("%u\n", id);
  return EXIT_OK;
}

namespace {

// Whether a record of this kind and id is stored: 1 yes, 0 no, -1 unknown
// (the list could not be read, or is the store's longest and may end
// before the id).
int record_exists(CtlLink& l, int kind, uint32_t id) {
  std::vector<uint8_t> data;
  uint32_t count = 0;
  if (bulk(l, R52_TXB_ID_LIST, (uint32_t)kind, 0, 0, &data, &count, true) != EXIT_OK) return -1;
  for (size_t i = 0; i + 4 <= data.size(); i += 4) {
    uint32_t stored;
    memcpy(&stored, data.data() + i, 4);
    if (stored == id) return 1;
  }
  return data.size() / 4 >= kMaxListedIds ? -1 : 0;
}

} // namespace

int ctl_fetch_record(CtlLink& l, const std::string& kind, uint32_t id, std::vector<uint8_t>* data) {
  const int type = prepare_type(kind);
  if (type <= 0) return ctl_fail(EXIT_USAGE, "records of kind '" + kind + "' cannot be downloaded");
  uint32_t count = 0;
  data->clear();
  int rc = bulk(l, (uint32_t)type, id, 0, 0, data, &count, true);
  if (rc == PREPARE_REFUSED) {
    // The instrument refuses a record it cannot read, and one it does not
    // have: its list of ids tells which.
    const int k = ctl_record_kind(kind);
    if (k > 0 && record_exists(l, k, id) == 0)
      return ctl_fail(EXIT_TIMEOUT, "no such " + kind + " record: " + std::to_string(id));
    return ctl_fail(EXIT_REFUSED, "prepare: refused by the instrument");
  }
  return rc;
}

int ctl_fetch_ids(CtlLink& l, int kind, uint32_t from, uint32_t to, std::vector<uint32_t>* ids) {
  std::vector<uint8_t> data;
  uint32_t count = 0;
  ids->clear();
  if (int rc = bulk(l, R52_TXB_ID_LIST, (uint32_t)kind, from, to, &data, &count)) return rc;
  for (size_t i = 0; i + 4 <= data.size(); i += 4) {
    uint32_t id;
    memcpy(&id, data.data() + i, 4);
    ids->push_back(id);
  }
  return EXIT_OK;
}

int cmd_download(CtlLink& l, const ctl_options_t& o) {
  if (prepare_type(o.args[1]) <= 0)
    return ctl_fail(EXIT_USAGE, "records of kind '" + o.args[1] + "' cannot be downloaded");
  if (o.output.empty()) return ctl_fail(EXIT_USAGE, "download needs -o FILE");
  char* end = nullptr;
  long long id = strtoll(o.args[2].c_str(), &end, 10);
  if (*end != 0 || id < 0 || id > 0xFFFFFFFFLL) return ctl_fail(EXIT_USAGE, "record id must be a number");
  OutputFile out;
  if (int rc = out.open(o.output)) return rc;
  std::vector<uint8_t> data;
  if (int rc = ctl_fetch_record(l, o.args[1], (uint32_t)id, &data)) return rc;
  if (int rc = out.commit(std::string(data.begin(), data.end()))) return rc;
  printf("%zu bytes written to %s\n", data.size(), o.output.c_str());
  return EXIT_OK;
}
