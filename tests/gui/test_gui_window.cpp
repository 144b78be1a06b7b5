// The main window's screen switching and the connection's key mapping and
// retries, without a daemon (nothing listens on the port used here).
#include "connection/connection.h"
#include "gui/mainmenu.h"
#include "gui/mainmenuwidget.h"
#include "gui/mainwindow.h"
#include "gui/messagebox.h"
#include "gui/contextmenu.h"
#include "gui/settingsmenu.h"
#include "gui/specgraph.h"
#include "gui/spectrumgraphwidget.h"
#include "utils/key_focus.h"
#include "gui_app.h"
#include "rlk_cpp/q64protocol.h"
#include "rlk_cpp/r52protocol.h"
#include "startup.h"

#include <QSignalSpy>
#include <memory>

namespace {

// Every connection in this file uses this port, so no link ever comes up.
constexpr int kNobodyListens = 1; // a privileged port: refused at once

// A screen that hands over with a second argument as well.
class TwoArgumentScreen : public QWidget {
  Q_OBJECT
signals:
  // Both overloads are declared so connectSwitch must hook up the one-argument and the
  // two-argument form.
  void switchWidget(int number);
  void switchWidget(int number, int detail);
};

class KeyCatcher : public QWidget {
public:
  // Every key code this widget receives, in arrival order.
  QList<int> keys;

protected:
  void keyPressEvent(QKeyEvent* e) override { keys << e->key(); }
};

// Width and height come from the first two arguments. A missing, zero or non-numeric value falls
// back to 320 × 240.
TEST_F(GuiTest, DisplaySizeFromTheArguments) {
  char prog[] = "tq70_gui", w[] = "480", h[] = "272", zero[] = "0", junk[] = "x";
  char* full[] = {prog, w, h};
  char* none[] = {prog};
  char* zeros[] = {prog, zero, h};
  char* bad[] = {prog, junk, junk};
  EXPECT_EQ(displaySizeFromArguments(3, full), QSize(480, 272));
  EXPECT_EQ(displaySizeFromArguments(1, none), QSize(320, 240));
  EXPECT_EQ(displaySizeFromArguments(3, zeros), QSize(320, 240));
  EXPECT_EQ(displaySizeFromArguments(3, bad), QSize(320, 240));
}

TEST_F(GuiTest, EveryFormOfSwitchWidgetReachesTheMainWindow) {
  MainWindow w(nullptr, kNobodyListens);
  w.setSize(QSize(320, 240));
  w.show();
  EXPECT_EQ(w.size(), QSize(320, 240));
  TwoArgumentScreen screen;
  w.connectSwitch(&screen);

  emit screen.switchWidget(SCREEN_MAIN_MENU);
  ASSERT_NE(w.mainMenu(), nullptr);
  EXPECT_TRUE(w.mainMenu()->isVisible());
  // Screens sit below a 20-pixel bar, so a 320 × 240 window places them at (0, 20) with size 320 ×
  // 220.
  EXPECT_EQ(w.mainMenu()->pos(), QPoint(0, 20));
  EXPECT_EQ(w.mainMenu()->size(), QSize(320, 220));
  EXPECT_EQ(w.menuScreens(), (QList<int>{SCREEN_SURVEY, SCREEN_ASSAY, SCREEN_MEMORY, SCREEN_SETTINGS,
                                         SCREEN_SHUTDOWN}));

  // Detail 1 shows the shutdown question and records 4 as the previous index. The S answer hides
  // the question and returns to the main menu.
  emit screen.switchWidget(SCREEN_SHUTDOWN, 1);
  EXPECT_TRUE(w.shutdownQuestion()->isVisible());
  EXPECT_EQ(w.previousIndex(), 4);
  // The keys go to the question at once.
  QSignalSpy answer(w.shutdownQuestion(), &MessageBox::selectedItem);
  ASSERT_TRUE(keyToFocus(Qt::Key_S));
  ASSERT_EQ(answer.count(), 1);
  EXPECT_FALSE(w.shutdownQuestion()->isVisible()) << "No hides the question";
  EXPECT_EQ(w.currentIndex(), (int)SCREEN_MAIN_MENU);

  // Back in the menu, built anew with the shutdown item first.
  emit screen.switchWidget(SCREEN_MAIN_MENU, 0);
  EXPECT_EQ(w.menuScreens().first(), (int)SCREEN_SHUTDOWN);
  MainMenu* menu = w.mainMenu()->menu();
  ASSERT_TRUE(keyToFocus(Qt::Key_D)) << "the new menu has the keys";
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu->currentItem() == 1 && !menu->isMoving(); }, 3000));
}

TEST_F(GuiTest, ConnectionMapsTheInstrumentKeys) {
  auto q64 = std::make_shared<Q64Protocol>();
  auto r52 = std::make_shared<R52Protocol>();
  Connection c(nullptr, q64, r52, kNobodyListens);
  KeyCatcher target;
  target.setFocusPolicy(Qt::StrongFocus);
  target.show();
  target.activateWindow();
  QT_WARNING_PUSH
  QT_WARNING_DISABLE_DEPRECATED
  QApplication::setActiveWindow(&target);
  QT_WARNING_POP
  target.setFocus();
  // The catcher must hold focus before the codes are sent, since the check reads what it received.
  ASSERT_EQ(QApplication::focusWidget(), &target);
  // 103, 105, 106, 108 and 28 map to W, A, D, X and S in that order. 1 and 0xFFFFFFFF must produce
  // no key.
  for (uint32_t code : {103u, 105u, 106u, 108u, 28u, 1u, 0xFFFFFFFFu}) {
    auto k = std::make_shared<R52_keyboard_data>();
    k->data_type = 7; // not looked at
    k->key = code;
    c.keyboardData(k);
  }
  // Delivers the key presses still queued, before the catcher's list is checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(target.keys, (QList<int>{Qt::Key_W, Qt::Key_A, Qt::Key_D, Qt::Key_X, Qt::Key_S}));
}

TEST_F(GuiTest, ConnectionAsksForAPassphraseOnlyWhenRequired) {
  Connection c(nullptr, std::make_shared<Q64Protocol>(), std::make_shared<R52Protocol>(), kNobodyListens);
  QSignalSpy asked(&c, &Connection::requestPassphrase);
  // The record is filled with 'x' before the texts are copied, so bytes past each copied text are
  // not zero.
  auto record = [](const char* property, const char* value) {
    auto r = std::make_shared<R52_connman_data>();
    memset(r.get(), 'x', sizeof(R52_connman_data)); // unterminated fields stay inside
    R52_copy_text(r->name, sizeof r->name, "Field lab");
    R52_copy_text(r->property, sizeof r->property, property);
    R52_copy_text(r->value, sizeof r->value, value);
    return r;
  };
  // Only a "Passphrase" property with the value "Required" asks. The request carries the network
  // name, "Field lab". A record with no terminated fields must not ask.
  c.connmanData(record("Passphrase", "Required"));
  c.connmanData(record("Passphrase", "Optional"));
  c.connmanData(record("State", "Required"));
  auto garbage = std::make_shared<R52_connman_data>();
  memset(garbage.get(), 'x', sizeof(R52_connman_data));
  c.connmanData(garbage);
  ASSERT_EQ(asked.count(), 1);
  EXPECT_EQ(asked.at(0).at(0).toString(), "Field lab");
}

TEST_F(GuiTest, ConnectionRetriesEveryOneAndAHalfSeconds) {
  Connection c(nullptr, std::make_shared<Q64Protocol>(), std::make_shared<R52Protocol>(), kNobodyListens);
  QSignalSpy connected(&c, &Connection::deviceConnected);
  // A failed attempt may report itself twice (error, then the closed link):
  // reports close together belong to one attempt.
  QElapsedTimer t;
  QList<qint64> attempts;
  QObject::connect(&c, &Connection::deviceDisconnected, [&] {
    // Reports less than 500 ms after the last one recorded count as the same attempt.
    if (attempts.isEmpty() || t.elapsed() - attempts.last() > 500) attempts << t.elapsed();
  });
  t.start();
  c.init();
  // Three attempts must come within 6 s, each 1300 to 2500 ms after the one before. Afterwards the
  // retry timer runs, no attempt is under way and no connection was made.
  ASSERT_TRUE(QTest::qWaitFor([&] { return attempts.size() >= 3; }, 6000));
  for (int i = 1; i < attempts.size(); ++i) {
    EXPECT_GE(attempts[i] - attempts[i - 1], 1300) << "attempt " << i;
    EXPECT_LE(attempts[i] - attempts[i - 1], 2500) << "attempt " << i;
  }
  EXPECT_TRUE(c.retryTimerActive());
  EXPECT_FALSE(c.isConnecting());
  EXPECT_EQ(connected.count(), 0);
}

TEST_F(GuiTest, ConnectionRetriesAnAttemptRefusedAtOnce) {
  // No transport takes a link to port 0: the attempt ends before it starts.
  Connection c(nullptr, std::make_shared<Q64Protocol>(), std::make_shared<R52Protocol>(), 0);
  // Even an attempt that ends at once must leave a retry scheduled and no attempt running.
  c.init();
  EXPECT_FALSE(c.isConnecting());
  EXPECT_TRUE(c.retryTimerActive()) << "the next attempt is scheduled";
}

TEST_F(GuiTest, SpectrumGraphScreenPartFollowsTheKeys) {
  SpectrumGraphWidget part;
  part.init(QSize(320, 220));
  part.move(0, 20);
  // A flat spectrum of 10 with one peak of 900 at channel 300.
  QVector<int> counts(1024, 10);
  counts[300] = 900;
  part.graph()->showSpectrum(0, counts, 1000000, 1000000, 7);
  showActivated(&part);
  SpecGraph* g = part.graph();
  // Graph values are read only after a grab has laid the plot out.
  g->grab(); // lays the plot out
  QSignalSpy switched(&part, &SpectrumGraphWidget::switchWidget);

  // D, D, A leaves the pointer at channel 1. W lowers the scale by one, and two X presses raise it
  // to one above its first value.
  ASSERT_TRUE(keyToFocus(Qt::Key_D));
  ASSERT_TRUE(keyToFocus(Qt::Key_D));
  ASSERT_TRUE(keyToFocus(Qt::Key_A));
  EXPECT_EQ(g->graphPointerChannel(), 1);
  g->grab();
  const int scale = g->Scale();
  ASSERT_TRUE(keyToFocus(Qt::Key_W));
  EXPECT_EQ(g->Scale(), scale - 1);
  ASSERT_TRUE(keyToFocus(Qt::Key_X));
  ASSERT_TRUE(keyToFocus(Qt::Key_X));
  EXPECT_EQ(g->Scale(), scale + 1);

  // S opens the menu, which takes the keys; X X S chooses "Zoom".
  ASSERT_TRUE(keyToFocus(Qt::Key_S));
  ContextMenu* menu = part.contextMenu();
  ASSERT_TRUE(menu->isVisible());
  EXPECT_EQ(menu->menu()->rowCount(), 4);
  // The menu opens with 4 rows. Two X presses, each waited out, reach row 2, "Zoom", and the S
  // that follows sets zoom stage 1.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(keyToFocus(Qt::Key_X));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->menu()->isMoving(); }, 2000));
  }
  ASSERT_TRUE(keyToFocus(Qt::Key_S));
  EXPECT_FALSE(menu->isVisible());
  EXPECT_EQ(part.zoomStage(), 1);
  // The keys are back with the graph: S starts the zoom at the cursor, the
  // cursor moves, S applies it.
  ASSERT_TRUE(keyToFocus(Qt::Key_S));
  EXPECT_EQ(part.zoomStage(), 2);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(keyToFocus(Qt::Key_D));
  ASSERT_TRUE(keyToFocus(Qt::Key_S));
  EXPECT_EQ(part.zoomStage(), 0);
  g->grab();
  EXPECT_LT(g->windowFraction(), 0.5f);
  EXPECT_LE(g->fromChannel(), 2);
  EXPECT_GE(g->toChannel(), 190);

  // "Back to menu": the last row.
  ASSERT_TRUE(keyToFocus(Qt::Key_S));
  // Three X presses reach row 3, whose S emits switchWidget once with the main menu screen.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(keyToFocus(Qt::Key_X));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->menu()->isMoving(); }, 2000));
  }
  ASSERT_TRUE(keyToFocus(Qt::Key_S));
  ASSERT_EQ(switched.count(), 1);
  EXPECT_EQ(switched.at(0).at(0).toInt(), (int)SCREEN_MAIN_MENU);
}

} // namespace

#include "test_gui_window.moc"
