// Pop-ups give the keys back. There is no window manager on the instrument
// (nor on the offscreen platform of these tests): when a message box or a
// context menu hides, nothing activates the screen underneath unless the
// GUI does, and every forwarded key after that would be lost.
#include "gui/contextmenu.h"
#include "gui/messagebox.h"
#include "gui/settingsmenu.h"
#include "gui_app.h"
#include "utils/key_focus.h"

#include <QSignalSpy>
#include <functional>
#include <memory>

namespace {

class Screen : public QWidget {
public:
  Screen() {
    setFocusPolicy(Qt::StrongFocus);
    setGeometry(0, 20, 320, 220);
  }
  QList<int> keys;

protected:
  void keyPressEvent(QKeyEvent* e) override { keys << e->key(); }
};

// Every key of the instrument, one after the other, reaches the screen.
void expectScreenAnswersEveryKey(Screen& screen) {
  QTest::qWait(30); // activation changes the platform reports late
  const QList<int> all = {Qt::Key_W, Qt::Key_A, Qt::Key_D, Qt::Key_X, Qt::Key_S};
  screen.keys.clear();
  for (int key : all) {
    ASSERT_TRUE(keyToFocus(key)) << "no widget has the focus: the key is lost";
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(screen.keys, all);
}

QStringList three() { return {"Continue", "Autoscale", "Zoom"}; }

TEST_F(GuiTest, EveryPopUpGivesTheKeysBackToTheScreenUnderneath) {
  struct Case {
    const char* what;
    // Shows a pop-up over the screen and drives it with forwarded keys
    // until it is gone.
    std::function<void(Screen&)> popup;
  };
  const Case cases[] = {
      {"a notice that hides itself",
       [](Screen&) {
         MessageBox box;
         box.setSize(QSize(320, 240), QSize(220, 120));
         box.setCaption("Note");
         box.setText("Saved.");
         box.setOneTimeTimer(50);
         showActivated(&box);
         ASSERT_EQ(QApplication::focusWidget(), &box);
         ASSERT_TRUE(QTest::qWaitFor([&] { return !box.isVisible(); }, 2000));
       }},
      {"a question its owner hides on the answer",
       [](Screen&) {
         MessageBox box;
         box.setSize(QSize(320, 240), QSize(220, 120));
         box.setCaption("Delete");
         box.setButton("Yes");
         box.setButton2("No");
         QObject::connect(&box, &MessageBox::selectedItem, &box, &QWidget::hide);
         showActivated(&box);
         ASSERT_TRUE(keyToFocus(Qt::Key_A));
         ASSERT_TRUE(keyToFocus(Qt::Key_S));
         ASSERT_FALSE(box.isVisible());
       }},
      {"a context menu left with A",
       [](Screen& screen) {
         ContextMenu menu(&screen);
         QStringList icons, texts = three();
         menu.setupMenu(icons, texts, 3);
         menu.init(QSize(320, 220), 0.6f, 0.8f);
         menu.show();
         ASSERT_TRUE(keyToFocus(Qt::Key_X));
         ASSERT_TRUE(QTest::qWaitFor([&] { return !menu.menu()->isMoving(); }, 2000));
         ASSERT_TRUE(keyToFocus(Qt::Key_A));
         ASSERT_FALSE(menu.isVisible());
       }},
      {"a context menu whose choice opens a notice",
       [](Screen&) {
         ContextMenu menu;
         MessageBox box;
         box.setSize(QSize(320, 240), QSize(220, 120));
         QObject::connect(&menu, &ContextMenu::selectedItem, [&](int) {
           box.clear();
           box.setCaption("Note");
           box.setText("Done.");
           box.setOneTimeTimer(50);
           showActivated(&box);
         });
         QStringList icons, texts = three();
         menu.setupMenu(icons, texts, 3);
         menu.init(QSize(320, 220), 0.6f, 0.8f);
         menu.show();
         ASSERT_TRUE(keyToFocus(Qt::Key_S));
         ASSERT_TRUE(box.isVisible());
         EXPECT_EQ(QApplication::focusWidget(), &box) << "the notice has the keys while it is shown";
         ASSERT_TRUE(QTest::qWaitFor([&] { return !box.isVisible(); }, 2000));
       }},
      {"a pop-up destroyed while shown",
       [](Screen&) {
         auto box = std::make_unique<MessageBox>();
         box->setCaption("Note");
         showActivated(box.get());
         box.reset();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Screen screen;
    showActivated(&screen);
    ASSERT_EQ(QApplication::focusWidget(), &screen);
    c.popup(screen);
    expectScreenAnswersEveryKey(screen);
  }
}

} // namespace
