// The main-menu carousel, list and context menus and the message box, driven
// by keys delivered to the focused widget as the connection delivers them.
#include "gui/contextmenu.h"
#include "gui/mainmenu.h"
#include "gui/mainmenuwidget.h"
#include "gui/messagebox.h"
#include "gui/roundedrect.h"
#include "gui/settingsmenu.h"
#include "gui_app.h"

#include <QGraphicsItem>
#include <QGraphicsRectItem>
#include <QGraphicsTextItem>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <memory>

namespace {

// Labels "Item 0" to "Item n-1", so a label read back names its index.
QStringList labels(int n) {
  QStringList l;
  for (int i = 0; i < n; ++i) l << QString("Item %1").arg(i);
  return l;
}

// The first n of six resource icons; for n above six, mid returns all six.
QStringList mainIcons(int n) {
  const QStringList all = {":/icons/survey.svg",  ":/icons/spectrum.svg", ":/icons/alarms_main.svg",
                           ":/icons/storage.svg", ":/icons/settings.svg", ":/icons/shutdown.svg"};
  return all.mid(0, n);
}

// Menu items in left-to-right order of their x positions on screen.
QList<int> onScreenOrder(MainMenu* m) {
  // Only icons whose x lies between -10 and the menu width count as on screen, so items parked
  // beyond either edge are left out.
  QList<QGraphicsItem*> icons = m->icons();
  QList<int> idx;
  for (int i = 0; i < icons.size(); ++i)
    if (icons[i]->x() > -10 && icons[i]->x() < m->width()) idx << i;
  std::sort(idx.begin(), idx.end(), [&](int a, int b) { return icons[a]->x() < icons[b]->x(); });
  return idx;
}

// The ids are 10 + index, so a selection signal tells the chosen item by its id: item 4 sends 14.
std::unique_ptr<MainMenuWidget> makeMainMenu(int items) {
  auto w = std::make_unique<MainMenuWidget>();
  QList<int> idx;
  for (int i = 0; i < items; ++i) idx << 10 + i;
  w->init(idx, labels(items), mainIcons(items), QSize(320, 220), QSize(0, 20));
  return w;
}

// At rest means no move is running and the centred icon has grown past scale 1.99.
bool waitForRest(MainMenu* m, int ms = 4000) {
  return QTest::qWaitFor([&] { return !m->isMoving() && m->iconScale() > 1.99; }, ms);
}

TEST_F(GuiTest, CarouselLayoutWrapsAroundTheCentre) {
  auto five = makeMainMenu(5);
  MainMenu* m = five->menu();
  EXPECT_EQ(m->currentItem(), 0);
  // With five items the centre item 0 has item 4 on its left, because the carousel wraps; with
  // four items its left neighbour is 3.
  EXPECT_EQ(onScreenOrder(m), (QList<int>{4, 0, 1}));
  // Item 2 waits one slot further right, just past the edge of the view.
  EXPECT_GT(m->icons()[2]->x(), m->icons()[1]->x());
  auto four = makeMainMenu(4);
  EXPECT_EQ(onScreenOrder(four->menu()), (QList<int>{3, 0, 1}));
}

TEST_F(GuiTest, CarouselRollsWithForwardedKeysAndOpensTheCentredItem) {
  auto w = makeMainMenu(5);
  w->show();
  w->activateWindow();
  w->setFocus();
  MainMenu* m = w->menu();
  ASSERT_TRUE(waitForRest(m));
  EXPECT_EQ(m->label(), "Item 0");
  QSignalSpy chosen(w.get(), &MainMenuWidget::selectedItem);

  ASSERT_TRUE(keyToFocus(Qt::Key_D));
  ASSERT_TRUE(waitForRest(m));
  EXPECT_EQ(m->currentItem(), 1);
  EXPECT_EQ(m->label(), "Item 1");
  // D moved the carousel one item to the right, so the view now shows items 0, 1 and 2.
  EXPECT_EQ(onScreenOrder(m), (QList<int>{0, 1, 2}));

  // The second A arrives while the first move runs and is queued, so the index steps 1 to 0 and
  // then wraps to 4.
  ASSERT_TRUE(keyToFocus(Qt::Key_A));
  ASSERT_TRUE(keyToFocus(Qt::Key_A)); // queued during the first move
  ASSERT_TRUE(waitForRest(m));
  EXPECT_EQ(m->currentItem(), 4);
  EXPECT_EQ(onScreenOrder(m), (QList<int>{3, 4, 0}));

  ASSERT_TRUE(keyToFocus(Qt::Key_S));
  ASSERT_EQ(chosen.count(), 1);
  EXPECT_EQ(chosen.at(0).at(0).toInt(), 14);
}

// One D starts a move; of the four pressed during it only two are queued, shown as -2. The index
// ends at 0 + 1 + 2 = 3.
TEST_F(GuiTest, CarouselQueuesAtMostTwoMoves) {
  auto w = makeMainMenu(6);
  MainMenu* m = w->menu();
  w->show();
  ASSERT_TRUE(waitForRest(m));
  QTest::keyClick(m, Qt::Key_D);
  ASSERT_TRUE(QTest::qWaitFor([&] { return m->isMoving(); }, 1000));
  for (int i = 0; i < 4; ++i) QTest::keyClick(m, Qt::Key_D);
  EXPECT_EQ(m->queuedMoves(), -2);
  ASSERT_TRUE(waitForRest(m, 6000));
  EXPECT_EQ(m->currentItem(), 3) << "one move and two queued ones";
  EXPECT_EQ(m->queuedMoves(), 0);
}

// The list has ten entries with five visible rows. The three X presses end in one animation
// (started counts 1) at row 3, and the scroll bar moves one bar height per row.
TEST_F(GuiTest, ListMenuMovesScrollsAndStopsAtTheEnds) {
  SettingsMenu menu;
  menu.setup(labels(10), QStringList(), 5, -1);
  menu.setWindowSize(QSize(200, 200));
  QSignalSpy started(&menu, &SettingsMenu::animationStarted);
  QSignalSpy stopped(&menu, &SettingsMenu::animationStopped);
  ASSERT_NE(menu.scrollBar(), nullptr);
  const qreal bar_y0 = menu.scrollBar()->y();
  const qreal bar_h = menu.scrollBar()->rect().height();

  QTest::keyClick(&menu, Qt::Key_W); // row 0: nothing above
  EXPECT_EQ(menu.currentItem(), 0);
  EXPECT_EQ(started.count(), 0);

  QTest::keyClick(&menu, Qt::Key_X);
  QTest::keyClick(&menu, Qt::Key_X);
  EXPECT_EQ(menu.animationDuration(), 150) << "a press during a move speeds it up";
  QTest::keyClick(&menu, Qt::Key_X);
  ASSERT_TRUE(QTest::qWaitFor([&] { return stopped.count() == 1; }, 3000));
  EXPECT_EQ(menu.currentItem(), 3);
  EXPECT_EQ(started.count(), 1);
  EXPECT_NEAR(menu.scrollBar()->y() - bar_y0, 3 * bar_h, 0.01);

  // Down to the last visible row the bar moves; further down the list scrolls.
  const qreal label0 = menu.labels()[0]->y();
  // From row 3, the first press reaches row 4, the last visible one, and the bar moves. The next
  // five scroll the labels up by five row steps, ending on row 9.
  for (int i = 0; i < 6; ++i) {
    QTest::keyClick(&menu, Qt::Key_X);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !menu.isMoving(); }, 2000));
  }
  EXPECT_EQ(menu.currentItem(), 9);
  EXPECT_NEAR(label0 - menu.labels()[0]->y(), 5 * menu.rowStep(), 0.01);
  QTest::keyClick(&menu, Qt::Key_X); // last row: nothing below
  EXPECT_EQ(menu.currentItem(), 9);
  EXPECT_FALSE(menu.isMoving());
}

// With no rows asked for and no entries, the row step stays at least 1 and there is no highlight.
// S emits nothing, while A emits -1.
TEST_F(GuiTest, ListMenuWithoutRowsOrEntries) {
  SettingsMenu menu;
  QSignalSpy chosen(&menu, &SettingsMenu::selectedMenu);
  menu.setup(QStringList(), QStringList(), 0, -1); // no rows asked for, no entries
  menu.setWindowSize(QSize(180, 160));
  EXPECT_GE(menu.rowStep(), 1);
  EXPECT_EQ(menu.highlight(), nullptr);
  QTest::keyClick(&menu, Qt::Key_S);
  QTest::keyClick(&menu, Qt::Key_X);
  EXPECT_EQ(chosen.count(), 0) << "S on an empty list chooses nothing";
  QTest::keyClick(&menu, Qt::Key_A);
  ASSERT_EQ(chosen.count(), 1);
  EXPECT_EQ(chosen.at(0).at(0).toInt(), -1);

  menu.setup(labels(3), QStringList(), 0, -1);
  // The list is refilled with three entries; since that is fewer than the six rows, no scroll bar
  // is made.
  menu.setWindowSize(QSize(180, 400)); // taller than 380: six rows
  EXPECT_EQ(menu.visibleRows(), 6);
  EXPECT_EQ(menu.scrollBar(), nullptr);
}

TEST_F(GuiTest, ContextMenuTakesTheForwardedKeysAndHidesOnChoice) {
  QWidget screen;
  screen.setFocusPolicy(Qt::StrongFocus);
  screen.setGeometry(0, 20, 320, 220);
  screen.show();
  screen.activateWindow();
  screen.setFocus();
  ContextMenu menu(&screen);
  QStringList icons = {":/icons/continue.svg", ":/icons/autoscale.svg", ":/icons/extent.svg"};
  QStringList texts = {"Continue", "Autoscale", "Zoom"};
  menu.setupMenu(icons, texts, 3);
  menu.init(QSize(320, 220), 0.6f, 0.8f);
  // The size is 0.6 × 320 = 192 by 0.8 × 220 = 176. x is centred at (320 − 192) / 2 = 64; y 42 is
  // the centred 22 plus 20.
  EXPECT_EQ(menu.size(), QSize(192, 176));
  EXPECT_EQ(menu.pos(), QPoint(64, 42));
  QSignalSpy chosen(&menu, &ContextMenu::selectedItem);

  menu.show();
  ASSERT_TRUE(keyToFocus(Qt::Key_X));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !menu.menu()->isMoving(); }, 2000));
  ASSERT_TRUE(keyToFocus(Qt::Key_S));
  ASSERT_EQ(chosen.count(), 1);
  EXPECT_EQ(chosen.at(0).at(0).toInt(), 1);
  EXPECT_FALSE(menu.isVisible());

  // Showing the menu again puts it back on row 0, and A answers -1 and hides it.
  menu.show(); // shown again: row 0, and A goes back
  ASSERT_TRUE(keyToFocus(Qt::Key_A));
  ASSERT_EQ(chosen.count(), 2);
  EXPECT_EQ(chosen.at(1).at(0).toInt(), -1);
  EXPECT_FALSE(menu.isVisible());
}

class MessageBoxTest : public GuiTest {
protected:
  void SetUp() override {
    GuiTest::SetUp();
    box = std::make_unique<MessageBox>();
    box->setSize(QSize(320, 240), QSize(220, 120));
  }
  std::unique_ptr<MessageBox> box;
};

TEST_F(MessageBoxTest, QuestionAnswersToADS) {
  // x is centred at (320 − 220) / 2 = 50; y 80 lies 20 below the centred 60.
  EXPECT_EQ(box->pos(), QPoint(50, 80));
  box->setCaption("Exit");
  box->setText("Do you want to shut down?");
  box->setButton("Yes");
  box->setButton2("No");
  QSignalSpy answer(box.get(), &MessageBox::selectedItem);
  box->show();
  // Button 0 is the right one, "No", and button 1 the left one, "Yes". So the presses answer 0,
  // then A moves left and S answers 1, then D moves back and S answers 0.
  EXPECT_EQ(box->activeButton(), 0) << "the negative answer is highlighted first";
  ASSERT_TRUE(keyToFocus(Qt::Key_S));
  ASSERT_TRUE(keyToFocus(Qt::Key_A));
  ASSERT_TRUE(keyToFocus(Qt::Key_S));
  ASSERT_TRUE(keyToFocus(Qt::Key_D));
  ASSERT_TRUE(keyToFocus(Qt::Key_S));
  ASSERT_EQ(answer.count(), 3);
  EXPECT_EQ(answer.at(0).at(0).toInt(), 0);
  EXPECT_EQ(answer.at(1).at(0).toInt(), 1);
  EXPECT_EQ(answer.at(2).at(0).toInt(), 0);
  EXPECT_TRUE(box->isVisible()) << "the screen decides what follows an answer";
}

// A box without buttons ignores S and D. Given only "OK", the lone button answers as 1, and D
// finds nothing to move to.
TEST_F(MessageBoxTest, SActsOnlyOnAVisibleButton) {
  QSignalSpy answer(box.get(), &MessageBox::selectedItem);
  box->setCaption("Note");
  box->setText("Assay saved.");
  box->show();
  QTest::keyClick(box.get(), Qt::Key_S);
  QTest::keyClick(box.get(), Qt::Key_D);
  QTest::keyClick(box.get(), Qt::Key_S);
  EXPECT_EQ(answer.count(), 0);
  box->setButton("OK");
  box->setButton2(QString());
  QTest::keyClick(box.get(), Qt::Key_D); // no right button to move to
  QTest::keyClick(box.get(), Qt::Key_S);
  ASSERT_EQ(answer.count(), 1);
  EXPECT_EQ(answer.at(0).at(0).toInt(), 1);
}

// The timer hides the box once. Showing it again without a new timer keeps it up past 250 ms,
// which is longer than the 100 ms timer.
TEST_F(MessageBoxTest, HideTimerFiresOnceAndNeverOnAReusedBox) {
  box->setCaption("Note");
  box->setText("Saved.");
  box->setOneTimeTimer(100);
  box->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !box->isVisible(); }, 2000));
  box->show();
  QTest::qWait(250);
  EXPECT_TRUE(box->isVisible()) << "shown again without a new timer it stays";

  // A notice's timer still pending when the box is filled with a question.
  box->clear();
  box->setCaption("Note");
  box->setText("Saving...");
  box->setOneTimeTimer(150);
  box->setCaption("Exit");
  box->setText("Do you want to shut down?");
  box->setButton("Yes");
  box->setButton2("No");
  EXPECT_FALSE(box->hideTimerActive());
  QTest::qWait(300);
  EXPECT_TRUE(box->isVisible());
}

TEST_F(MessageBoxTest, IconShownAndHidden) {
  box->setIcon(":/icons/question.svg", QSize(29, 29));
  EXPECT_FALSE(box->iconLabel()->isHidden());
  EXPECT_EQ(box->iconLabel()->pixmap().size(), QSize(29, 29));
  // An empty icon path hides the icon label.
  box->setIcon(QString(), QSize(29, 29));
  EXPECT_TRUE(box->iconLabel()->isHidden());
}

} // namespace
