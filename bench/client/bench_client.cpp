// The client library's figures: the round trip of a status request through
// the whole stack (library, TCP, a real corvid, reply), and the rate of a
// bulk download of a full 150000-byte transfer buffer.
#include "comm/broadcast.h"
#include "corvid_daemon.h"
#include "link_client.h"
#include "comm/r52_bulk.h"
#include "comm/r52_cmds.h"
#include "comm/server.h"
#include "etc/params.h"
#include "main/params_cmds.h"
#include "rlk_comm/r52_client.h"

#include <algorithm>
#include <benchmark/benchmark.h>

namespace {

using namespace std::chrono;

int connect_link(int port) {
  RLK_conn_string_t cs;
  RLK_make_net_conn_string(cs, "127.0.0.1", port);
  int id = -1;
  if (RLK_connect(cs, &id, nullptr, nullptr, nullptr, RLK_device_probe, RLK_device_test_probe, nullptr) != 0 ||
      RLK_wait_connected(id, 3000) != 0)
    return -1;
  return id;
}

// 2000 status requests to a real corvid; the counters give the median and
// the 99th percentile of one round trip.
void BM_GetStatusRoundTrip(benchmark::State& state) {
  link_test::Corvid d;
  if (!d.start()) {
    state.SkipWithError("corvid did not start");
    return;
  }
  RLK_init(nullptr, nullptr, nullptr);
  int id = connect_link(d.port);
  if (id < 0) {
    state.SkipWithError("no link");
    RLK_shut();
    return;
  }
  std::vector<double> us;
  R52_status_data st;
  for (auto _ : state) {
    auto t0 = steady_clock::now();
    if (R52_get_status(id, &st, 1) != 0) state.SkipWithError("status failed");
    double t = duration<double>(steady_clock::now() - t0).count();
    state.SetIterationTime(t);
    us.push_back(t * 1e6);
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, (size_t)(us.size() * 0.99))];
  state.counters["max_us"] = us.back();
  RLK_disconnect(id);
  RLK_shut();
}
BENCHMARK(BM_GetStatusRoundTrip)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A transfer buffer filled to its size, standing for the largest content
// (a screenshot), which the simulator's daemon does not produce.
int prepare_full(const R52_tx_buff_prepare_req*, uint8_t* buf, uint32_t* size, uint32_t* count) {
  for (uint32_t i = 0; i < RLK_TX_BUFFER_SIZE; ++i) buf[i] = (uint8_t)(i * 7);
  *size = RLK_TX_BUFFER_SIZE;
  *count = 1;
  return 0;
}

// The daemon's own server and bulk commands in this process; the client
// pulls the buffer the way the protocol class does.
void BM_BulkDownload150000(benchmark::State& state) {
  params_init(&params);
  R52_Cmds_Register_Link(); // the bulk commands
  params_cmds_register();   // the serial number, which the client's probe asks for
  R52_tx_register(R52_TXB_SCREENSHOT, prepare_full);
  broadcast_init(R52_Broadcast_Filter);
  server_init(&server, 0, 1, cb_comm_data_event, (int)sizeof(RLK_context_t), 500000);
  RLK_init(nullptr, nullptr, nullptr);
  int id = connect_link(server.port_bound);
  if (id < 0) {
    state.SkipWithError("no link");
  } else {
    auto chunk = std::make_unique<R52_tx_buff_get_rsp>();
    for (auto _ : state) {
      struct R52_tx_buff_info info;
      R52_tx_buff_prepare_req req{};
      R52_tx_buff_prepare_rsp rsp;
      req.type = R52_TXB_SCREENSHOT;
      if (R52_tx_buff_info(id, 0, &info, 1) != 0 || R52_tx_buff_prepare(id, &req, &rsp, 1) != 0) {
        state.SkipWithError("prepare failed");
        break;
      }
      uint32_t pos = 0;
      for (;;) {
        R52_tx_buff_get_req g = {pos, info.chunk_size, 0};
        if (R52_tx_buff_get(id, &g, chunk.get(), 1) != 0) {
          state.SkipWithError("chunk failed");
          break;
        }
        if (chunk->length == 0) break;
        pos += chunk->length;
      }
      if (pos != RLK_TX_BUFFER_SIZE) state.SkipWithError("short download");
    }
    state.SetBytesProcessed((int64_t)state.iterations() * RLK_TX_BUFFER_SIZE);
    RLK_disconnect(id);
  }
  RLK_shut();
  server_shut(&server);
}
BENCHMARK(BM_BulkDownload150000)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace
