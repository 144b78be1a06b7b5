// tq70_gui's main window against a real corvid on the data simulator in a
// sandbox root: connection, first-connection actions, status and spectrum
// events, reconnection after a daemon restart, and the keys the daemon
// forwards (sent with the emulate-key command).
#include "corvid_daemon.h"
#include "link_client.h"
#include "rlk_comm/fake_device.h"
#include "simulator.h"
#include "link/r52_codes.h"
#include "connection/connection.h"
#include "gui/mainmenu.h"
#include "gui/mainmenuwidget.h"
#include "gui/mainwindow.h"
#include "gui/messagebox.h"
#include "gui/specgraph.h"
#include "gui/spectrumgraphwidget.h"
#include "gui/statusbar.h"
#include "gui/surveylandscapewidget.h"
#include "gui_app.h"
#include "rlk_cpp/r52protocol.h"
#include "rlk_cpp/spectrum.h"

#include <QLabel>
#include <QSignalSpy>
#include <memory>

namespace {

using namespace link_test;

constexpr int kLinuxRight = 106, kLinuxLeft = 105, kLinuxEnter = 28;

class GuiLink : public GuiTest {
protected:
  Corvid corvid;

  void SetUp() override {
    GuiTest::SetUp();
    // A stored spectrum with one peak, and gamma and neutron counts for the
    // simulator.
    std::vector<int> counts(1024);
    for (int i = 0; i < 1024; ++i) counts[i] = i < 10 ? 0 : 3000 - 2 * i + (std::abs(i - 220) < 10 ? 5000 : 0);
    sim_test::lay_out_simulator(corvid.root, {sim_test::spectrum_file(98000000, 100000000, counts),
                                              "1001 1002 1003 1004", "0 1", "", ""});
    ASSERT_TRUE(corvid.start()) << corvid.output();
  }

  std::unique_ptr<MainWindow> startGui() {
    auto w = std::make_unique<MainWindow>(nullptr, corvid.port);
    w->setSize(QSize(320, 240));
    w->move(0, 0);
    w->show();
    return w;
  }

  // Sends a key through the daemon, as its key input would.
  void pressOnInstrument(int input_key) {
    Link link;
    ASSERT_TRUE(link.connect_tcp(corvid.port));
    uint32_t key = (uint32_t)input_key;
    ASSERT_TRUE(link.call(R52_CMD_EMULATE_KEY, key));
  }
};

TEST_F(GuiLink, ConnectsAndFollowsStatusAndSpectrumEvents) {
  auto w = startGui();
  QSignalSpy connected(w->connection(), &Connection::deviceConnected);
  ASSERT_TRUE(QTest::qWaitFor([&] { return connected.count() == 1; }, 5000));

  // The first connection sent the GUI's version and switched events on.
  Link link;
  ASSERT_TRUE(link.connect_tcp(corvid.port));
  auto versions = link.call(R52_CMD_GET_VERSIONS);
  ASSERT_TRUE(versions);
  EXPECT_STREQ(versions->as<R52_versions>().gui, "0.4");

  // Status events reach the status bar: the time with its blinking colon.
  StatusBar* bar = w->statusBar();
  QSignalSpy status(w->r52().get(), &R52Protocol::statusData);
  ASSERT_TRUE(QTest::qWaitFor([&] { return status.count() >= 3; }, 3000));
  EXPECT_TRUE(bar->timeText().contains(QRegularExpression("^\\d\\d[: ]\\d\\d$"))) << bar->timeText().toStdString();
  EXPECT_FALSE(bar->iconVisible(7)) << "linked and no system error";

  // Spectrum events reach a graph fed by the protocol.
  SpectrumGraphWidget graph;
  graph.init(QSize(320, 220));
  graph.setProtocol(w->r52());
  QObject::connect(w->r52().get(), &R52Protocol::spectrumData, &graph, &SpectrumGraphWidget::spectrumData);
  const TGraphSpectrum* layer = graph.graph()->layer(graph.graph()->activeLayer());
  QSignalSpy spectra(w->r52().get(), &R52Protocol::spectrumData);
  ASSERT_TRUE(QTest::qWaitFor([&] { return spectra.count() >= 4 && layer->nch > 0; }, 4000));
  // Each spectrum comes at 1024 and at 256 channels; the graph keeps to 1024.
  QSet<int> sizes;
  for (const QList<QVariant>& s : spectra) sizes << s.at(0).value<std::shared_ptr<Spectrum>>()->data().size();
  EXPECT_EQ(sizes, (QSet<int>{1024, 256}));
  EXPECT_EQ(layer->nch, 1024);
  int peak = 0;
  for (int i = 0; i < layer->nch; ++i)
    if (layer->spectrum[i] > layer->spectrum[peak]) peak = i;
  EXPECT_NEAR(peak, 220, 12);
  EXPECT_NEAR(graph.graph()->ch2ene(peak), 660, 40);
  EXPECT_TRUE(graph.infoText().contains(QRegularExpression("LT \\d+\\.\\d s"))) << graph.infoText().toStdString();
  EXPECT_GT(layer->live_time, 0);
}

TEST_F(GuiLink, ReconnectsAfterTheDaemonRestarts) {
  auto w = startGui();
  QSignalSpy connected(w->connection(), &Connection::deviceConnected);
  QSignalSpy lost(w->connection(), &Connection::deviceDisconnected);
  ASSERT_TRUE(QTest::qWaitFor([&] { return connected.count() == 1; }, 5000));
  const int port = corvid.port;
  // The survey screen is the start screen.
  const SurveyLandscapeWidget* first_screen = w->survey();
  ASSERT_NE(first_screen, nullptr);
  EXPECT_TRUE(first_screen->isVisible());
  EXPECT_EQ(w->mainMenu(), nullptr);

  // An orderly stop announces the database suspension: the bar shows the
  // saving icon, not a lost link.
  ASSERT_EQ(corvid.stop(), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return lost.count() >= 1; }, 4000));
  EXPECT_TRUE(w->statusBar()->iconVisible(9));
  EXPECT_FALSE(w->statusBar()->iconVisible(7));
  QTest::qWait(1700); // at least one retry finds nobody
  ASSERT_TRUE(corvid.start({"-p", std::to_string(port)})) << corvid.output();
  ASSERT_EQ(corvid.port, port);
  ASSERT_TRUE(QTest::qWaitFor([&] { return connected.count() == 2; }, 6000));

  // Events flow again (the daemon starts every link with them off), and the
  // suspension is over.
  QSignalSpy status(w->r52().get(), &R52Protocol::statusData);
  ASSERT_TRUE(QTest::qWaitFor([&] { return status.count() >= 2; }, 3000));
  EXPECT_FALSE(w->statusBar()->iconVisible(9));
  EXPECT_FALSE(w->statusBar()->iconVisible(7));
  EXPECT_EQ(w->survey(), first_screen) << "a reconnection does not switch screens";
  EXPECT_EQ(w->mainMenu(), nullptr);
  EXPECT_TRUE(first_screen->isVisible());

  // A daemon that dies without a word shows as a lost link.
  kill(corvid.pid, SIGKILL);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->statusBar()->iconVisible(7); }, 4000));
}

TEST_F(GuiLink, ForwardedKeysMoveTheCarouselAndAnswerTheShutdownQuestion) {
  auto w = startGui();
  QSignalSpy connected(w->connection(), &Connection::deviceConnected);
  ASSERT_TRUE(QTest::qWaitFor([&] { return connected.count() == 1; }, 5000));
  w->showWidget(SCREEN_MAIN_MENU);
  ASSERT_NE(w->mainMenu(), nullptr);
  MainMenu* menu = w->mainMenu()->menu();
  auto at_rest = [&] { return !menu->isMoving() && menu->iconScale() > 1.99; };
  ASSERT_TRUE(QTest::qWaitFor(at_rest, 3000));
  ASSERT_EQ(w->menuScreens().value(menu->currentItem()), (int)SCREEN_SURVEY);

  pressOnInstrument(kLinuxRight);
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu->currentItem() == 1 && at_rest(); }, 4000));
  EXPECT_EQ(w->menuScreens().value(menu->currentItem()), (int)SCREEN_ASSAY);

  pressOnInstrument(kLinuxLeft);
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu->currentItem() == 0 && at_rest(); }, 4000));
  pressOnInstrument(kLinuxLeft);
  ASSERT_TRUE(QTest::qWaitFor([&] { return at_rest() && menu->currentItem() != 0; }, 4000));
  ASSERT_EQ(w->menuScreens().value(menu->currentItem()), (int)SCREEN_SHUTDOWN);

  // S opens the shutdown question; the keys go to it at once.
  MessageBox* question = w->shutdownQuestion();
  pressOnInstrument(kLinuxEnter);
  ASSERT_TRUE(QTest::qWaitFor([&] { return question->isVisible(); }, 3000));
  EXPECT_EQ(question->activeButton(), 0);
  pressOnInstrument(kLinuxLeft);
  ASSERT_TRUE(QTest::qWaitFor([&] { return question->activeButton() == 1; }, 3000));
  pressOnInstrument(kLinuxRight);
  ASSERT_TRUE(QTest::qWaitFor([&] { return question->activeButton() == 0; }, 3000));
  pressOnInstrument(kLinuxEnter); // "No": the question goes, nothing is sent
  ASSERT_TRUE(QTest::qWaitFor([&] { return !question->isVisible(); }, 3000));
  QTest::qWait(300);
  EXPECT_EQ(corvid.wait_exit(milliseconds(10)), -1) << "the daemon was not powered off";

  // The menu under the question has the keys again.
  const int before = menu->currentItem();
  pressOnInstrument(kLinuxRight);
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu->currentItem() != before && at_rest(); }, 4000));
}

TEST_F(GuiLink, YesInTheShutdownQuestionPowersOffAndShowsSaving) {
  auto w = startGui();
  QSignalSpy connected(w->connection(), &Connection::deviceConnected);
  ASSERT_TRUE(QTest::qWaitFor([&] { return connected.count() == 1; }, 5000));
  w->showWidget(SCREEN_MAIN_MENU);
  w->showWidget(SCREEN_SHUTDOWN);
  ASSERT_TRUE(keyToFocus(Qt::Key_A));
  ASSERT_TRUE(keyToFocus(Qt::Key_S));
  ASSERT_NE(w->savingNotice(), nullptr);
  EXPECT_TRUE(w->savingNotice()->isVisible());
  EXPECT_EQ(w->savingNotice()->textLabel()->text(), "Saving Data...");
  EXPECT_EQ(w->savingNotice()->size(), QSize(210, 107));
  EXPECT_EQ(corvid.wait_exit(milliseconds(5000)), 0) << "the daemon shut down for the power-off";
  EXPECT_NE(corvid.output().find("Powering off..."), std::string::npos) << corvid.output();

  // The board did not go down (there is no power-off in the sandbox) and the
  // daemon comes back: the notice and the question go, and the keys reach
  // the menu underneath again.
  const int port = corvid.port;
  ASSERT_TRUE(corvid.start({"-p", std::to_string(port)})) << corvid.output();
  ASSERT_TRUE(QTest::qWaitFor([&] { return connected.count() == 2; }, 6000));
  EXPECT_FALSE(w->savingNotice()->isVisible());
  EXPECT_FALSE(w->shutdownQuestion()->isVisible());
  MainMenu* menu = w->mainMenu()->menu();
  auto at_rest = [&] { return !menu->isMoving() && menu->iconScale() > 1.99; };
  ASSERT_TRUE(QTest::qWaitFor(at_rest, 3000));
  for (int step = 1; step <= 3; ++step) {
    const int before = menu->currentItem();
    pressOnInstrument(kLinuxRight);
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->currentItem() != before && at_rest(); }, 4000)) << "key " << step;
  }
}

// A scripted instrument that never answers the power-off: the GUI, driven
// only by forwarded keys, goes through the shutdown question and the notice
// that the power-off failed, and answers every key afterwards.
TEST_F(GuiTest, ForwardedKeysThroughAFailedPowerOffAndBack) {
  client_test::FakeDevice dev;
  std::atomic<int> power_offs{0};
  dev.on_request([&](client_test::FakeDevice& d, const Frame& f) {
    if (f.cmd == R52_CMD_POWER_OFF) {
      ++power_offs;
      return; // silence
    }
    d.reply(f);
  });
  auto w = std::make_unique<MainWindow>(nullptr, dev.port());
  w->setSize(QSize(320, 240));
  w->show();
  QSignalSpy connected(w->connection(), &Connection::deviceConnected);
  ASSERT_TRUE(QTest::qWaitFor([&] { return connected.count() == 1; }, 5000));
  w->showWidget(SCREEN_MAIN_MENU);
  auto key = [&](uint32_t input_key) {
    R52_keyboard_data k{};
    k.key = input_key;
    dev.send(R52_EVT_KEYBOARD, k);
  };
  MainMenu* menu = w->mainMenu()->menu();
  auto at_rest = [&] { return !menu->isMoving() && menu->iconScale() > 1.99; };
  ASSERT_TRUE(QTest::qWaitFor(at_rest, 3000));
  key(kLinuxLeft); // the last item: Shutdown
  ASSERT_TRUE(QTest::qWaitFor([&] { return at_rest() && w->menuScreens().value(menu->currentItem()) == SCREEN_SHUTDOWN; },
                              4000));
  key(kLinuxEnter);
  MessageBox* question = w->shutdownQuestion();
  ASSERT_TRUE(QTest::qWaitFor([&] { return question->isVisible(); }, 3000));
  key(kLinuxLeft); // "Yes"
  ASSERT_TRUE(QTest::qWaitFor([&] { return question->activeButton() == 1; }, 3000));
  key(kLinuxEnter);
  ASSERT_TRUE(QTest::qWaitFor([&] { return power_offs == 1; }, 3000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->savingNotice() && w->savingNotice()->isVisible(); }, 3000));
  EXPECT_EQ(w->savingNotice()->textLabel()->text(), "Power-off failed.");
  EXPECT_FALSE(question->isVisible());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->savingNotice()->isVisible(); }, 4000));

  // Every key afterwards reaches the menu.
  for (uint32_t k : {kLinuxRight, kLinuxRight, kLinuxLeft}) {
    const int before = menu->currentItem();
    key(k);
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->currentItem() != before && at_rest(); }, 4000)) << "key " << k;
  }
  key(kLinuxLeft); // back on Shutdown: S opens the question again
  ASSERT_TRUE(QTest::qWaitFor([&] { return at_rest() && w->menuScreens().value(menu->currentItem()) == SCREEN_SHUTDOWN; },
                              4000));
  key(kLinuxEnter);
  ASSERT_TRUE(QTest::qWaitFor([&] { return question->isVisible(); }, 3000));
}

} // namespace
