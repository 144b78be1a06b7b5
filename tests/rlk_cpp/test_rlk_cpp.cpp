// The device, protocol and spectrum classes against a scripted device:
// which signal each event reaches and with what, events too short for their
// record, dispatch order under a nested event loop, a device destroyed
// while events arrive, and the searches of the seekers.
#include "qt_env.h"
#include "etc/udp_peer.h"
#include "rlk_comm/fake_device.h"
#include "rlk_comm/rlk_broadcast.h"
#include "rlk_cpp/r52protocol.h"
#include "rlk_cpp/rlkdevice.h"
#include "rlk_cpp/rlknetseeker.h"
#include "rlk_cpp/rlkseeker.h"
#include "rlk_cpp/rlkwait.h"

#include <QDataStream>
#include "packed_value.h"
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {

using namespace client_test;

::testing::Environment* const qt_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// deadTime(90, 100) is 10: with 90 of 100 time units live, 10 % is dead. A clock time of 0 gives
// 100.
TEST(SpectrumValue, DeadTimeSumsAndAddition) {
  EXPECT_FLOAT_EQ(10.0f, deadTime(90, 100));
  EXPECT_FLOAT_EQ(100.0f, deadTime(0, 0));
  Spectrum a(QVector<int>{1, 2, 3, 0x7FFFFFFF}, 90, 100, 6, 7, 12.5f);
  // 1+2+3+0x7FFFFFFF exceeds INT_MAX. The sum is compared as its 32-bit wrapped value, 0x80000005
  // read as an int.
  EXPECT_EQ((int)(6u + 0x7FFFFFFFu), a.sum()); // 32-bit wrap-around
  // setData recomputes the sum: 1+2+3+4 = 10. The copy keeps both the sum and the 4 channels.
  a.setData({1, 2, 3, 4});
  EXPECT_EQ(10, a.sum());
  Spectrum copy(a);
  EXPECT_EQ(10, copy.sum());
  EXPECT_EQ(4u, copy.channels());

  Spectrum b(QVector<int>{10, 20, 30, 40}, 10, 10, 4, 1, 0);
  // Equal channel counts add channel by channel. Live time adds up, 90+10 = 100, and the sum
  // becomes 10+100 = 110. The sequence number becomes 0xFFFFFFFF.
  a += b;
  EXPECT_EQ((QVector<int>{11, 22, 33, 44}), a.data());
  EXPECT_EQ(100u, a.liveTime());
  EXPECT_EQ(0xFFFFFFFFu, a.sequenceNumber());
  EXPECT_EQ(110, a.sum());
  // Different channel counts: channel i takes the other's channel i * ratio.
  Spectrum coarse(QVector<int>{0, 0}, 0, 0, 0, 0, 0);
  // Two channels against four gives a ratio of 2. Channel 0 takes b[0] = 10 and channel 1 takes
  // b[2] = 30.
  coarse += b;
  EXPECT_EQ((QVector<int>{10, 30}), coarse.data());
  Spectrum empty(0u);
  // A spectrum with no channels gains none from +=, but its live time still adds: 0+10 = 10.
  empty += b;
  EXPECT_EQ(0, empty.size());
  EXPECT_EQ(10u, empty.liveTime());

  // clear keeps the channel count, zeroes every count and sets the type to 0xFFFFFFFF.
  a.clear();
  EXPECT_EQ(4, a.size());
  EXPECT_EQ(0, a.sum());
  EXPECT_EQ(0xFFFFFFFFu, a.type());
}

// Builds a raw spectrum event with fixed header fields and every channel set to fill. fwhm_cs137
// 1234 is later read as 12.34. Live 900 of clock 1000 gives 10 % dead time.
Bytes spectrum_event(uint16_t kind, uint32_t nch, uint32_t fill = 5, size_t cut = 0) {
  auto e = std::make_unique<R52_spectrum_event>();
  memset(e.get(), 0, sizeof *e);
  e->type = kind;
  e->spectrum.nch = nch;
  e->spectrum.fwhm_cs137 = 1234;
  e->spectrum.live_time = 900;
  e->spectrum.clock_time = 1000;
  e->spectrum.neutron_total = 3;
  e->spectrum.dose_rate = 0.25f;
  for (int i = 0; i < R52_SPECTRUM_CHANNELS; ++i) e->spectrum.spectrum[i] = fill;
  // Copies sizeof *e minus cut bytes, so cut trims the tail to model a payload sent short.
  Bytes p(reinterpret_cast<uint8_t*>(e.get()), reinterpret_cast<uint8_t*>(e.get()) + sizeof *e - cut);
  return p;
}

class Scripted : public ::testing::Test {
protected:
  static RLKSeeker* seeker;
  static void SetUpTestSuite() { seeker = new RLKSeeker(); }
  static void TearDownTestSuite() {
    delete seeker;
    seeker = nullptr;
  }

  FakeDevice fake;
  std::unique_ptr<RLKDevice> dev = std::make_unique<RLKDevice>();
  std::shared_ptr<R52Protocol> r52 = std::make_shared<R52Protocol>();

  void SetUp() override {
    QSignalSpy connected(dev.get(), &RLKDevice::connected);
    RLK_conn_string_t cs;
    RLK_make_net_conn_string(cs, "127.0.0.1", fake.port());
    ASSERT_TRUE(dev->connect(QString::fromLatin1(cs)));
    ASSERT_TRUE(spin_until([&] { return connected.count() == 1; }));
    ASSERT_TRUE(dev->registerProtocol(r52));
  }
  // Sends a prepared payload as it is.
  void send(uint16_t code, const Bytes& payload) { fake.send(code, payload.data(), payload.size()); }
  // Sends the raw bytes of any record, sizeof v of them, as the event's payload.
  template <typename T> void send(uint16_t code, const T& v) { fake.send(code, &v, sizeof v); }
};

RLKSeeker* Scripted::seeker = nullptr;

TEST_F(Scripted, SpectrumKindsReachTheirSignals) {
  QSignalSpy live(r52.get(), &R52Protocol::spectrumData), assay(r52.get(), &R52Protocol::assaySpectrumData),
      cs(r52.get(), &R52Protocol::csStabSpectrumData), calib(r52.get(), &R52Protocol::calibrationSpectrumData),
      bg(r52.get(), &R52Protocol::bgCalibSpectrumData);
  // Kind 7 has no signal. It is sent among the others to show it disturbs none of them.
  struct Case {
    uint16_t kind;
    QSignalSpy* spy;
  } cases[] = {{1, &live}, {3, &assay}, {2, &cs}, {4, &calib}, {5, &bg}, {7, nullptr}};
  // Events are dispatched in arrival order. Once the keyboard event sent after them is seen, every
  // spectrum before it has been handled.
  for (const Case& c : cases) send(R52_EVT_SPECTRUM, spectrum_event(c.kind, 1024));
  send(R52_EVT_KEYBOARD, R52_keyboard_data{0, 1}); // a marker after them
  // The spy can be attached after the sends, because events reach signals only while spin_until
  // runs the loop.
  QSignalSpy keys(r52.get(), &R52Protocol::keyboardData);
  ASSERT_TRUE(spin_until([&] { return keys.count() == 1; }));
  for (const Case& c : cases) {
    if (!c.spy) continue;
    ASSERT_EQ(1, c.spy->count()) << c.kind;
    auto s = (*c.spy)[0][0].value<std::shared_ptr<Spectrum>>();
    EXPECT_EQ(1024, s->size());
    // The last channel reads 0 even though fill set it to 5.
    EXPECT_EQ(0, s->data().last());
    EXPECT_EQ(5, s->data().first());
    EXPECT_FLOAT_EQ(12.34f, s->fwhmCs137());
    EXPECT_FLOAT_EQ(10.0f, s->deadTime());
    EXPECT_EQ(3u, s->neutronsTotal());
    EXPECT_FLOAT_EQ(0.25f, s->dose());
  }
}

// Expected results for the five payloads. nch 0 gives an empty spectrum. nch 5000 is capped at
// 1024. For 256 channels, 768 four-byte channels are cut from the tail. The fourth payload lacks
// part of the 1024 channels it declares and is dropped, and the 50-byte payload is dropped too.
TEST_F(Scripted, SpectraOfOddSizes) {
  QSignalSpy live(r52.get(), &R52Protocol::spectrumData);
  send(R52_EVT_SPECTRUM, spectrum_event(1, 0));              // no channels at all
  send(R52_EVT_SPECTRUM, spectrum_event(1, 5000));           // more than the record holds
  send(R52_EVT_SPECTRUM, spectrum_event(1, 256, 5, 768 * 4)); // 256 channels, the rest not sent
  send(R52_EVT_SPECTRUM, spectrum_event(1, 1024, 5, 4000));  // shorter than its channels: dropped
  Bytes header_only = spectrum_event(1, 0);
  header_only.resize(50);
  send(R52_EVT_SPECTRUM, header_only); // not even the header: dropped
  send(R52_EVT_KEYBOARD, R52_keyboard_data{0, 1});
  QSignalSpy keys(r52.get(), &R52Protocol::keyboardData);
  ASSERT_TRUE(spin_until([&] { return keys.count() == 1; }));
  ASSERT_EQ(3, live.count());
  EXPECT_EQ(0, live[0][0].value<std::shared_ptr<Spectrum>>()->size());
  EXPECT_EQ(1024, live[1][0].value<std::shared_ptr<Spectrum>>()->size());
  auto s256 = live[2][0].value<std::shared_ptr<Spectrum>>();
  EXPECT_EQ(256, s256->size());
  // 256 channels of 5 with the last one cleared give 255 * 5.
  EXPECT_EQ(255 * 5, s256->sum());
}

TEST_F(Scripted, RecordAndValueEventsAndShortPayloads) {
  QSignalSpy alarms(r52.get(), &R52Protocol::alarmData), g20(r52.get(), &R52Protocol::total20HzData),
      light(r52.get(), &R52Protocol::lightSensorMonoData), cs(r52.get(), &R52Protocol::csStabResultsData),
      status(r52.get(), &R52Protocol::statusData), adc(r52.get(), &R52Protocol::adcRawData),
      progress(r52.get(), &R52Protocol::progressData), connman(r52.get(), &R52Protocol::connmanData),
      assay(r52.get(), &R52Protocol::assayResultsData), totals(r52.get(), &R52Protocol::totalData),
      keys(r52.get(), &R52Protocol::keyboardData);
  // Value events carry one uint32 each. Below, 4000000000 arrives as an int and is compared after
  // the same conversion.
  send(R52_EVT_ALARM, uint32_t(3));
  send(R52_EVT_GAMMA_20HZ, uint32_t(4000000000u));
  send(R52_EVT_LIGHT_SENSOR, uint32_t(77));
  send(R52_EVT_CS_STAB, uint32_t(2));
  R52_status_data st{};
  st.system_status = 0x80;
  send(R52_EVT_STATUS, st);
  auto raw = std::make_unique<R52_adc_raw_data>();
  memset(raw.get(), 0, sizeof *raw);
  raw->buff_len = 2048;
  raw->data[2047] = 9;
  send(R52_EVT_ADC_RAW_DATA, *raw);
  send(R52_EVT_PROGRESS, R52_progress_indication{1, {100, 1, 0, 0}});
  R52_connman_data cm{};
  R52_copy_text(cm.property, sizeof cm.property, "State");
  send(R52_EVT_CONNMAN, cm);
  R52_assay_results ar{};
  ar.count = 2;
  send(R52_EVT_ASSAY_RESULTS, ar);
  R52_total_data t{};
  t.gamma_total = 1234;
  send(R52_EVT_TOTAL, t);
  // Too short for their records: none of these reaches a signal.
  send(R52_EVT_STATUS, Bytes(100, 0));
  send(R52_EVT_TOTAL, Bytes(41, 0));
  send(R52_EVT_ALARM, Bytes(2, 0));
  send(R52_EVT_KEYBOARD, Bytes(7, 0));
  // This is the only keyboard event that reaches the signal, so keys[0] must carry key 28 and not
  // the 7-byte one.
  send(R52_EVT_KEYBOARD, R52_keyboard_data{0, 28});
  ASSERT_TRUE(spin_until([&] { return keys.count() == 1; }));
  ASSERT_EQ(1, alarms.count());
  EXPECT_EQ(3, alarms[0][0].toInt());
  ASSERT_EQ(1, g20.count());
  EXPECT_EQ((int)4000000000u, g20[0][0].toInt());
  ASSERT_EQ(1, light.count());
  EXPECT_EQ(77, light[0][0].toInt());
  ASSERT_EQ(1, cs.count());
  EXPECT_EQ(2, cs[0][0].toInt());
  ASSERT_EQ(1, status.count());
  EXPECT_EQ(0x80, val(status[0][0].value<std::shared_ptr<R52_status>>()->system_status));
  ASSERT_EQ(1, adc.count());
  EXPECT_EQ(9u, val(adc[0][0].value<std::shared_ptr<R52_adc_raw_data>>()->data[2047]));
  ASSERT_EQ(1, progress.count());
  EXPECT_EQ(100u, val(progress[0][0].value<std::shared_ptr<R52_progress_indication>>()->arg[0]));
  ASSERT_EQ(1, connman.count());
  EXPECT_STREQ("State", connman[0][0].value<std::shared_ptr<R52_connman_data>>()->property);
  ASSERT_EQ(1, assay.count());
  EXPECT_EQ(2, val(assay[0][0].value<std::shared_ptr<R52_assay_results>>()->count));
  ASSERT_EQ(1, totals.count());
  EXPECT_EQ(1234u, val(totals[0][0].value<std::shared_ptr<R52_total_data>>()->gamma_total));
  EXPECT_EQ(28u, val(keys[0][0].value<std::shared_ptr<R52_keyboard_data>>()->key));
}

// A protocol whose handler runs a nested event loop on the first event,
// while three more events are posted.
class NestingProtocol : public Protocol {
public:
  RLKDevice* device = nullptr;
  QStringList seen;
  int type() const override { return 99; }
  // Records the second string of each event. On the first event it posts three more and runs a
  // nested loop for 50 ms. The expected order shows those three are delivered only after this call
  // returns.
  bool receiveData(QVariant& data) override {
    QStringList l = data.toStringList();
    seen << l.value(1);
    if (seen.size() == 1) {
      for (const char* v : {"2", "3", "4"})
        QCoreApplication::postEvent(device, new RLKDeviceEvent(12, QStringList{"alarms", v}));
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      seen << "nested loop done";
    }
    return true;
  }
};

TEST_F(Scripted, EventsPostedDuringADispatchFollowItInOrder) {
  auto nesting = std::make_shared<NestingProtocol>();
  nesting->device = dev.get();
  ASSERT_TRUE(dev->registerProtocol(nesting));
  // Registering the same protocol twice is refused.
  EXPECT_FALSE(dev->registerProtocol(nesting));
  QCoreApplication::postEvent(dev.get(), new RLKDeviceEvent(12, QStringList{"alarms", "1"}));
  // Five entries are expected: the four events and the marker added after the nested loop.
  ASSERT_TRUE(spin_until([&] { return nesting->seen.size() == 5; })) << nesting->seen.join(",").toStdString();
  EXPECT_EQ((QStringList{"1", "nested loop done", "2", "3", "4"}), nesting->seen);
  // Every other event still gets the object's own handling: queued calls
  // (the link's connection changes arrive that way) and deferred deletion.
  bool called = false;
  // A queued call is delivered as an event, so its running shows the device still passes events
  // that are not device events to QObject's handling.
  QMetaObject::invokeMethod(dev.get(), [&] { called = true; }, Qt::QueuedConnection);
  EXPECT_TRUE(spin_until([&] { return called; }));
  QSignalSpy gone(dev.get(), &QObject::destroyed);
  // The pointer is released from the unique_ptr so it is not deleted twice. sendPostedEvents then
  // delivers the deferred delete at once.
  RLKDevice* raw = dev.release();
  raw->deleteLater();
  QCoreApplication::sendPostedEvents(raw, QEvent::DeferredDelete);
  EXPECT_EQ(1, gone.count());
}

TEST_F(Scripted, DestroyedWhileEventsArriveNothingReachesIt) {
  std::atomic<bool> flood{true};
  // Floods status events every 200 µs from another thread, so events keep arriving while the
  // device is destroyed.
  std::thread sender([&] {
    R52_status_data st{};
    while (flood) {
      fake.send(R52_EVT_STATUS, &st, sizeof st);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  QSignalSpy status(r52.get(), &R52Protocol::statusData);
  ASSERT_TRUE(spin_until([&] { return status.count() > 5; }));
  dev.reset(); // detaches the link's callbacks, then closes it
  EXPECT_FALSE(r52->isBound());
  // The flood goes on for 100 ms after the destruction, so events reach the closed link.
  spin(100);
  flood = false;
  sender.join();
  // The count is taken after the flood stops. 50 ms more of the loop must add no signal.
  int after = status.count();
  spin(50);
  EXPECT_EQ(after, status.count());
}

// With the wait hook installed, a command's wait keeps the event loop
// going, but events are not dispatched inside it: they follow, in order.
TEST_F(Scripted, WaitHookServesTheLoopButDefersDispatch) {
  // Installs a wait callback that hands each command wait to RLKWait::wait with the connection id,
  // the command code and the time left. A result of 0 means the installation succeeded.
  ASSERT_EQ(0, RLK_init([](int id, uint16_t cmd, int left) { return RLKWait::wait(id, cmd, left); }, nullptr,
                        nullptr));
  QSignalSpy alarms(r52.get(), &R52Protocol::alarmData);
  bool timer_ran = false;
  int alarms_seen_by_timer = -1;
  // Fires at 300 ms, inside getDate's one-second wait. It proves the loop ran during the wait and
  // records how many alarms had been dispatched by then.
  QTimer::singleShot(300, [&] {
    timer_ran = true;
    alarms_seen_by_timer = alarms.count();
  });
  // Each request makes the fake send an alarm, so one alarm event arrives during the wait.
  fake.on_request([](FakeDevice& d, const Frame&) {
    d.send(R52_EVT_ALARM, uint32_t(1)); // arrives while the command waits
  });
  R52_date_time dt;
  EXPECT_FALSE(r52->getDate(dt)); // unanswered: a full second of waiting
  EXPECT_TRUE(timer_ran);
  // Zero alarms at 300 ms shows dispatch was held back. Afterwards alarm 1 is still delivered
  // before alarm 2, which was sent later.
  EXPECT_EQ(0, alarms_seen_by_timer);
  RLK_shut(); // the wait hook goes with it
  send(R52_EVT_ALARM, uint32_t(2));
  ASSERT_TRUE(spin_until([&] { return alarms.count() == 2; }));
  EXPECT_EQ(1, alarms[0][0].toInt());
  EXPECT_EQ(2, alarms[1][0].toInt());
}

TEST(Seeker, BluetoothAndUsbAreNotAvailable) {
  RLKSeeker seeker;
  EXPECT_FALSE(seeker.isBTAvailable());
  QSignalSpy bt(&seeker, &RLKSeeker::discoveredBTDevices);
  seeker.discoverBT();
  // discoverBT emits at once, with an empty list and true as its second argument.
  ASSERT_EQ(1, bt.count());
  EXPECT_TRUE(bt[0][0].value<BTDeviceList>().empty());
  EXPECT_TRUE(bt[0][1].toBool());
  // The vector starts with an entry, so its being empty afterwards shows listUSBDevices cleared
  // it.
  std::vector<QString> usb = {"stale"};
  seeker.listUSBDevices(usb);
  EXPECT_TRUE(usb.empty());
}

// Builds a discovery-announce frame with the serial and both addresses copied into message_t.
Bytes announcement(const char* serial, const char* ipv4, const char* ipv6) {
  message_t m{};
  R52_copy_text(m.serial, sizeof m.serial, serial);
  R52_copy_text(m.ipv4, sizeof m.ipv4, ipv4);
  R52_copy_text(m.ipv6, sizeof m.ipv6, ipv6);
  return link_test::build(R52_CMD_DISCOVERY_ANNOUNCE, &m, sizeof m);
}

TEST(Seeker, NetworkListOffersIpv4ElseIpv6AndOneAddressPerSerial) {
  RLKSeeker seeker;
  seeker.setNetDiscovery("127.0.0.1", (quint16)udp_test::free_udp_port(), "127.0.0.2");
  seeker.discoverNet();
  QSignalSpy found(&seeker, &RLKSeeker::discoveredNetDevices);
  // Four announcements go straight to the broadcast handler, with no socket involved. C1 offers
  // its ipv4 address. C2 has only ipv6, which is used. The second C1 adds no address, so the first
  // one is kept. C3 has no address and is left out.
  for (const Bytes& b : {announcement("C1", "10.0.0.1", "fe80::1"), announcement("C2", "", "fe80::2"),
                         announcement("C1", "10.0.0.9", ""), announcement("C3", "", "")}) {
    RLK_broadcast_event_proc(b.data(), (int)b.size());
  }
  seeker.updateNetList();
  ASSERT_EQ(1, found.count());
  EXPECT_EQ((QStringList{"10.0.0.1", "fe80::2"}), found[0][0].toStringList());
  seeker.cancelDiscoverNet();
}

// A host that knows virtual devices: answers "list" with a size-prefixed
// Qt data stream of a map.
TEST(NetSeeker, ReadsTheHostsDeviceList) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  QByteArray asked;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    QTcpSocket* s = server.nextPendingConnection();
    QObject::connect(s, &QTcpSocket::readyRead, [&, s] {
      asked += s->readAll();
      // Waits until at least 5 bytes arrive, the length of "list" with its terminating NUL that
      // the check below expects.
      if (asked.size() < 5) return;
      QByteArray block;
      QDataStream out(&block, QIODevice::WriteOnly);
      out.setVersion(QDataStream::Qt_5_0);
      // A 0 is written first as the length. Once the map is written, the stream seeks back and
      // overwrites it with the block size minus the 2-byte prefix.
      out << quint16(0) << VirtualDeviceList{{"C0000001", "10.0.0.1"}, {"C0000002", "10.0.0.2"}};
      out.device()->seek(0);
      out << quint16(block.size() - sizeof(quint16));
      // In two pieces: the reader waits for the whole block.
      s->write(block.left(7));
      s->flush();
      s->write(block.mid(7));
    });
  });
  RLKNetSeeker seeker("127.0.0.1", server.serverPort());
  // devicesFound carries the host string and a map from serial to address.
  QSignalSpy found(&seeker, &RLKNetSeeker::devicesFound);
  seeker.seekForDevices();
  ASSERT_TRUE(spin_until([&] { return found.count() == 1; }));
  EXPECT_EQ(QByteArray("list", 5), asked);
  EXPECT_EQ("127.0.0.1", found[0][0].toString());
  auto list = found[0][1].value<VirtualDeviceList>();
  ASSERT_EQ(2, list.size());
  EXPECT_EQ("10.0.0.2", list["C0000002"]);
}

} // namespace
