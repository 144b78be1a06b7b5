// The device and protocol classes against a real corvid on the simulator:
// connecting, the instrument's commands as methods, its events as signals,
// and the bulk download.
#include "etc/udp_peer.h"
#include "qt_env.h"
#include "rlk_comm/client_corvid.h"
#include "rlk_cpp/q64protocol.h"
#include "rlk_cpp/r52protocol.h"
#include "rlk_cpp/rlkdevice.h"
#include "rlk_cpp/rlkseeker.h"

#include "packed_value.h"
#include <QSignalSpy>
#include <QTimeZone>
#include <sys/stat.h>

namespace {

using namespace client_test;
using namespace link_test;

::testing::Environment* const qt_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Each test starts the corvid daemon of its own Corvid member in a simulator root, then connects
// one RLKDevice over the loopback network link and binds one R52Protocol to it.
class Device : public ::testing::Test {
protected:
  // One RLKSeeker lives across the whole suite: SetUpTestSuite creates it and TearDownTestSuite
  // deletes it. No test here calls it.
  static RLKSeeker* seeker;
  static void SetUpTestSuite() { seeker = new RLKSeeker(); }
  static void TearDownTestSuite() {
    delete seeker;
    seeker = nullptr;
  }

  Corvid d;
  std::unique_ptr<RLKDevice> dev;
  // Created unbound with the fixture, before SetUp runs. It stays unbound until registerProtocol
  // succeeds on a device that has already connected.
  std::shared_ptr<R52Protocol> r52 = std::make_shared<R52Protocol>();

  // The order of steps matters. The simulator files are laid out before the daemon starts.
  // Registration is tried once before the connected signal, where it must be refused, and again
  // after it, where it must succeed.
  void SetUp() override {
    lay_out_simulator(d.root);
    ASSERT_TRUE(d.start()) << d.output();
    dev = std::make_unique<RLKDevice>();
    // The spy is attached before connect, so a connected signal emitted while the event loop first
    // runs is counted.
    QSignalSpy connected(dev.get(), &RLKDevice::connected);
    RLK_conn_string_t cs;
    // Fills cs with the network connection string for the loopback address and the daemon's port.
    // cs is then converted from Latin-1 for connect.
    RLK_make_net_conn_string(cs, "127.0.0.1", d.port);
    ASSERT_TRUE(dev->connect(QString::fromLatin1(cs)));
    EXPECT_FALSE(dev->registerProtocol(r52)); // not yet: no device known
    ASSERT_TRUE(spin_until([&] { return connected.count() == 1; }));
    ASSERT_TRUE(dev->registerProtocol(r52));
  }
  // The device is reset here, before the member destructors run, so the link closes while the
  // daemon in d still exists.
  void TearDown() override { dev.reset(); }
};

RLKSeeker* Device::seeker = nullptr;

// The connected device reports the R52 type and a host:port name, and the protocol shares its
// connection id. A second registration of the same protocol is refused, and so is a second connect
// on a device that already has a link.
TEST_F(Device, ConnectsAsTheInstrumentAndBindsOnce) {
  EXPECT_EQ(RLK_DEVICE_R52, dev->type());
  EXPECT_EQ(QString("127.0.0.1:%1").arg(d.port), dev->name());
  EXPECT_TRUE(r52->isBound());
  EXPECT_EQ(dev->connId(), r52->connId());
  EXPECT_FALSE(dev->registerProtocol(r52));
  EXPECT_FALSE(dev->connect(QString("NET:1000:%1:127.0.0.1").arg(d.port))); // one link per device
}

TEST_F(Device, EventsReachTheirSignalsWithTheirPayloads) {
  QSignalSpy status(r52.get(), &R52Protocol::statusData);
  QSignalSpy totals(r52.get(), &R52Protocol::totalData);
  QSignalSpy spectra(r52.get(), &R52Protocol::spectrumData);
  QSignalSpy keys(r52.get(), &R52Protocol::keyboardData);
  // Filter 1 lets events flow for the waits below. Filter 0 at the end of the test stops them.
  ASSERT_TRUE(r52->setEventFilter(1));
  ASSERT_TRUE(r52->emulateKey(106));
  // With two spectra each second, four spectra and two totals take about two seconds. The 4000 ms
  // limit leaves a margin.
  ASSERT_TRUE(spin_until([&] { return spectra.count() >= 4 && totals.count() >= 2; }, 4000));
  EXPECT_GE(status.count(), 4);
  ASSERT_EQ(1, keys.count());
  EXPECT_EQ(106u, val(keys[0][0].value<std::shared_ptr<R52_keyboard_data>>()->key));

  // The simulator's totals: gamma counts from its count file.
  auto total = totals.last()[0].value<std::shared_ptr<R52_total_data>>();
  // The bounds take the smallest and largest of the replayed per-second gamma counts, whichever
  // second was last.
  EXPECT_GE(val(total->gamma_total), 1001u);
  EXPECT_LE(val(total->gamma_total), 1007u);

  // Each second: a 1024-channel and a 256-channel live spectrum, the last
  // channel cleared.
  int with_1024 = 0, with_256 = 0;
  // Every spectrum, of either size, must be live, have a positive sum and a zero last channel. The
  // counters only tally the sizes.
  for (const auto& args : spectra) {
    auto s = args[0].value<std::shared_ptr<Spectrum>>();
    EXPECT_EQ((unsigned)Spectrum::KIND_LIVE, s->type());
    EXPECT_EQ(0, s->data().last());
    EXPECT_GT(s->sum(), 0);
    with_1024 += s->size() == 1024;
    with_256 += s->size() == 256;
  }
  EXPECT_GE(with_1024, 2);
  EXPECT_GE(with_256, 2);

  // The last status event and a getStatus polled now must agree on gpp_status. This ties the event
  // payload to the command's answer.
  auto st = status.last()[0].value<std::shared_ptr<R52_status>>();
  R52_status now;
  ASSERT_TRUE(r52->getStatus(now));
  EXPECT_EQ(val(st->gpp_status), val(now.gpp_status));

  // Switched off: nothing more arrives.
  ASSERT_TRUE(r52->setEventFilter(0));
  // The first 100 ms drain events queued before the filter change took effect. Only then is the
  // count taken, so any later arrival would be new.
  spin(100);
  int before = status.count();
  spin(600);
  EXPECT_EQ(before, status.count());
}

// Most setters are followed by their getter, so each value makes a round trip through the daemon.
TEST_F(Device, CommandsAsMethods) {
  R52_versions v;
  ASSERT_TRUE(r52->setGuiSerial("gui-7.1"));
  ASSERT_TRUE(r52->getVersions(v));
  EXPECT_STREQ("gui-7.1", v.gui);
  EXPECT_STREQ("0.4.0", v.corvid);

  int filter = -1;
  ASSERT_TRUE(r52->setEventFilter(0x40));
  ASSERT_TRUE(r52->getEventFilter(filter));
  EXPECT_EQ(0x40, filter);

  int mixer = -1, alarm = -1;
  ASSERT_TRUE(r52->setInhibition(1, 2));
  ASSERT_TRUE(r52->getInhitibion(mixer, alarm));
  EXPECT_EQ(1, mixer);
  EXPECT_EQ(2, alarm);

  R52_date_time t{2032, 3, 4, 5, 6, 7}, back{};
  ASSERT_TRUE(r52->setTime(t));
  ASSERT_TRUE(r52->getTime(back));
  EXPECT_EQ(2032u, val(back.year));
  EXPECT_EQ(4u, val(back.day));

  // The sequence shows which values setDefaultParams and loadDefaultParams work on. First 444 is
  // set and stored as the defaults. Then 555 is set. Loading the defaults brings 444 back, which
  // the final getParams reads.
  R52_params p;
  ASSERT_TRUE(r52->getParams(p));
  p.assay_time = 444;
  ASSERT_TRUE(r52->setParams(p));
  ASSERT_TRUE(r52->setDefaultParams());
  p.assay_time = 555;
  ASSERT_TRUE(r52->setParams(p));
  ASSERT_TRUE(r52->loadDefaultParams());
  ASSERT_TRUE(r52->getParams(p));
  EXPECT_EQ(444u, val(p.assay_time));

  // recordSurvey(1) shows up in the status record's record_survey field. GPS power then reads 0.
  ASSERT_TRUE(r52->recordSurvey(1));
  R52_status st;
  ASSERT_TRUE(r52->getStatus(st));
  EXPECT_EQ(1u, val(st.record_survey));
  int gps = -1;
  ASSERT_TRUE(r52->getGpsPower(gps));
  EXPECT_EQ(0, gps);

  // These commands leave no effect that can be read back, so only their return values are checked.
  // getLeds is expected to return false from this daemon.
  EXPECT_TRUE(r52->setLeds(3));
  EXPECT_FALSE(r52->getLeds());
  EXPECT_TRUE(r52->welcome());
  EXPECT_TRUE(r52->stopAccumulatedSpectrum());
  EXPECT_TRUE(r52->setAdcParameter(1, 2));
  EXPECT_TRUE(r52->reaquireBg());
}

// getMemoryUsage is retried for up to 4 s, since its first calls can fail right after the daemon
// starts.
TEST_F(Device, StoreCommandsAndTheBulkDownload) {
  R52_memory_usage u;
  ASSERT_TRUE(spin_until([&] { return r52->getMemoryUsage(u); }, 4000));
  EXPECT_GT(val(u.max_log), 0u);

  // The saved calibration log entry is what the id list below must contain, at least once.
  ASSERT_TRUE(r52->saveCalibLog(2, "dose calibrated"));
  // The test pattern: 5000 bytes 0, 1, ..., 255, 0, ...
  std::vector<char> buf(R52_TX_TEST_PATTERN_SIZE + 10);
  int out1 = -1, len = -1;
  // The buffer is 10 bytes larger than the pattern, so len has to report the pattern's size and
  // not the buffer's. Outputs that are not wanted are passed as nullptr.
  ASSERT_TRUE(r52->txBuffDownload(R52_TXB_TEST_PATTERN, 0, 0, 0, 0, 0, &out1, nullptr, nullptr, buf.data(),
                                  (int)buf.size(), &len));
  EXPECT_EQ(1, out1);
  ASSERT_EQ(R52_TX_TEST_PATTERN_SIZE, len);
  // Byte i must equal i modulo 256 as a char. For example, byte 300 holds 44.
  for (int i = 0; i < len; ++i) ASSERT_EQ((char)(i % 256), buf[i]) << i;
  // A buffer too small is never written past.
  std::vector<char> small(4000, 'x');
  // The call is told the buffer holds 4000 bytes, against a 5000-byte pattern, so it must fail.
  // Indices 4000 to 4999 must still read 'G' afterwards.
  small.resize(5000, 'G'); // guard bytes past the size given
  EXPECT_FALSE(r52->txBuffDownload(R52_TXB_TEST_PATTERN, 1, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                   small.data(), 4000, &len));
  for (int i = 4000; i < 5000; ++i) ASSERT_EQ('G', small[i]);

  // The calibration log ids of today, in buffer 1.
  uint32_t ids[16] = {};
  int count = -1;
  time_t now = time(nullptr);
  // The window runs from one day before now to one day after, so the entry saved above falls
  // inside it. Each id takes 4 bytes, so len equals count times 4.
  ASSERT_TRUE(r52->txBuffDownload(R52_TXB_ID_LIST, 1, 7, 0, (int)(now - 86400), (int)(now + 86400), &count,
                                  nullptr, nullptr, reinterpret_cast<char*>(ids), sizeof ids, &len));
  EXPECT_GE(count, 1);
  EXPECT_EQ(count * 4, len);

  R52_calibration_method_name names;
  EXPECT_TRUE(r52->getCalibrationMethodNames(names));
}

TEST_F(Device, CalibrationMethodsSpectraAndRecordsThroughTheProtocol) {
  R52_memory_usage u;
  ASSERT_TRUE(spin_until([&] { return r52->getMemoryUsage(u); }, 4000));
  R52_calibration_method_name names;
  ASSERT_TRUE(r52->getCalibrationMethodNames(names));
  ASSERT_GE(val(names.count), 1u);
  R52_calibration_methods m;
  ASSERT_TRUE(r52->getCalibMethods(QString::fromLatin1(names.name[0]), m));
  // Renames every rank's method to "Basalt" before saving. The saved set must then be found under
  // that name, while an unknown name fails.
  for (auto& rank : m.method) R52_copy_text(rank.method_name, sizeof rank.method_name, "Basalt");
  ASSERT_TRUE(r52->saveCalibMethods(m));
  R52_calibration_methods back;
  ASSERT_TRUE(r52->getCalibMethods("Basalt", back));
  EXPECT_FALSE(r52->getCalibMethods("no such method", back));

  auto spect = std::make_unique<R52_spectrum_data>();
  memset(spect.get(), 0, sizeof *spect);
  spect->nch = 5000; // capped at the record's 1024
  spect->live_time = 123;
  // Channel i holds 3*i, so channel 1000 must read back as 3000 after the download.
  for (int i = 0; i < 1024; ++i) spect->spectrum[i] = (uint32_t)(3 * i);
  ASSERT_TRUE(r52->uploadCalibSpect(*spect, "Basalt", R52_CALIB_RANK_NONE));
  auto down = std::make_unique<R52_calib_spectrum>();
  // The download must return the 1024 channels the record holds, even though nch was set to 5000.
  ASSERT_TRUE(r52->downloadCalibSpect(0, R52_CALIB_RANK_NONE, *down));
  EXPECT_EQ(1024u, val(down->spect.nch));
  EXPECT_EQ(123u, val(down->spect.live_time));
  EXPECT_EQ(3u * 1000, val(down->spect.spectrum[1000]));
  // Nothing accumulated on this link to store.
  EXPECT_FALSE(r52->saveCalibSpect("Basalt", 2));
  EXPECT_TRUE(r52->deleteRecord(7, 1, 0, 0));
}

TEST_F(Device, TheCommonCommandSetOnTheInstrument) {
  // A second protocol of another kind binds to the same device beside r52 and uses the common
  // command set.
  auto q64 = std::make_shared<Q64Protocol>();
  ASSERT_TRUE(dev->registerProtocol(q64));
  EXPECT_EQ("CXXXXXXX", q64->getSerial());
  EXPECT_TRUE(q64->getFWVersion().isEmpty()); // the instrument sends its whole version record
  // The time is set in UTC. The read-back may differ by up to 2 s, since the clock runs between
  // the set and the get.
  QDateTime when(QDate(2031, 6, 7), QTime(8, 9, 10), QTimeZone::utc());
  ASSERT_TRUE(q64->setTime(when));
  QDateTime back;
  ASSERT_TRUE(q64->getTime(back));
  EXPECT_LE(std::abs(back.secsTo(when)), 2);
  ASSERT_TRUE(q64->setSerial("C1234567"));
  EXPECT_EQ("B1234567", q64->getSerial());
  Q64Protocol::Revision rev;
  EXPECT_FALSE(q64->getModelRev(rev)); // not answered by this instrument
}

TEST_F(Device, RestartAnswersThenTheDaemonRebootsUnderItsRoot) {
  // A script stands in for sbin/reboot under the daemon's root and touches a marker file when run.
  // The marker then proves the daemon ran the reboot from its root.
  write_file(d.root.file("sbin/reboot"), "#!/bin/sh\ntouch \"$0.ran\"\n");
  chmod(d.root.file("sbin/reboot").c_str(), 0755);
  // The spy is attached before restart, so the disconnect that follows the answer is caught.
  QSignalSpy gone(dev.get(), &RLKDevice::disconnected);
  ASSERT_TRUE(r52->restart());
  ASSERT_TRUE(spin_until([&] { return gone.count() == 1; }));
  EXPECT_EQ(0, d.wait_exit(std::chrono::milliseconds(3000)));
  EXPECT_TRUE(std::filesystem::exists(d.root.file("sbin/reboot.ran")));
}

TEST_F(Device, UnansweredCommandFailsAfterItsTimeout) {
  R52_date_time d{};
  QElapsedTimer t;
  t.start();
  EXPECT_FALSE(r52->getDate(d)); // the daemon does not answer it
  // The elapsed-time bounds place the command's timeout at about one second: at least 950 ms and
  // below 2000 ms. The date stays zeroed, since nothing was written to it.
  EXPECT_GE(t.elapsed(), 950);
  EXPECT_LT(t.elapsed(), 2000);
  EXPECT_EQ(0u, val(d.year));
}

TEST_F(Device, PowerOffAnswersThenTheLinkGoesAndProtocolsAreUnbound) {
  QSignalSpy gone(dev.get(), &RLKDevice::disconnected);
  // bindStateChanged must fire exactly once, carrying false, when the link goes.
  QSignalSpy bound(r52.get(), &Protocol::bindStateChanged);
  ASSERT_TRUE(r52->powerOff());
  ASSERT_TRUE(spin_until([&] { return gone.count() == 1; }));
  EXPECT_FALSE(r52->isBound());
  ASSERT_EQ(1, bound.count());
  EXPECT_FALSE(bound[0][0].toBool());
  // After the disconnect, the device's connection id falls back to -1 and its type to 0.
  EXPECT_EQ(-1, dev->connId());
  EXPECT_EQ(0, dev->type());
  EXPECT_EQ(0, d.wait_exit(std::chrono::milliseconds(3000)));
  // A command without a link fails at once.
  R52_status st;
  EXPECT_FALSE(r52->getStatus(st));
}

// The network search against the daemon: its first request goes out at the
// 16th tick, and the answer brings the daemon's address.
TEST(Seeker, FindsTheDaemonAtTheSixteenthTick) {
  RLKSeeker seeker;
  int port = udp_test::free_udp_port();
  Corvid d;
  // The hal file gives the daemon a wifi address. That address, not the loopback address it
  // listens on, is what its answer must carry.
  write_file(d.root.file("opt/cfg/hal"), "sim_wifi_ipv4 = \"192.168.9.9\";\n");
  ASSERT_TRUE(d.start({"-u", std::to_string(port), "-a", "127.0.0.3"}));
  ASSERT_TRUE(d.wait_for_output("UDP discovery on port"));
  seeker.setNetDiscovery("127.0.0.1", (quint16)port, "127.0.0.2");
  seeker.discoverNet();
  QSignalSpy found(&seeker, &RLKSeeker::discoveredNetDevices);
  // Ticks 1 to 15 call updateNetList by hand, and none of them may emit.
  for (int tick = 1; tick < 16; ++tick) seeker.updateNetList();
  spin(200);
  EXPECT_TRUE(found.isEmpty()); // nothing asked, nothing heard
  seeker.updateNetList();        // the 16th: the round's (empty) list, then the request
  ASSERT_EQ(1, found.count());
  EXPECT_TRUE(found[0][0].toStringList().isEmpty());
  // The 200 ms give the daemon's answer time to arrive. The next tick then emits the list it
  // gathered.
  spin(200);
  seeker.updateNetList();
  ASSERT_EQ(2, found.count());
  EXPECT_EQ(QStringList{"192.168.9.9"}, found[1][0].toStringList());
  // Through the timer, too.
  seeker.setEnabledNetTimer(true);
  ASSERT_TRUE(spin_until([&] { return found.count() >= 3; }, 1500));
  seeker.setEnabledNetTimer(false);
  seeker.cancelDiscoverNet();
}

} // namespace
