// The status bar against status records, and the icon cache behind it.
#include "gui/statusbar.h"
#include "gui_app.h"
#include "temp_dir.h"
#include "utils/cache_svg.h"

#include <QDir>
#include <QFileInfo>
#include <memory>

namespace {

// Each test gets a new bar, so no icon state carries over.
class StatusBarTest : public GuiTest {
protected:
  void SetUp() override {
    GuiTest::SetUp();
    bar = std::make_unique<StatusBar>();
  }
  std::shared_ptr<R52_status> record() {
    auto s = std::make_shared<R52_status>();
    // Every field of the record starts at zero, and each test sets only the fields it needs.
    memset(s.get(), 0, sizeof(R52_status));
    return s;
  }
  std::unique_ptr<StatusBar> bar;
};

TEST_F(StatusBarTest, BatteryPictureByGauge) {
  // Gauge to picture: up to 10 %, including negatives, gives 1. Each further started 10 % adds
  // one, so 11 gives 2, 21 gives 3 and 55 gives 6, and the picture stops at 10 from 91 up. A
  // charger state of 0 gives the empty picture -2.
  const int cases[][2] = {{-5, 1}, {0, 1}, {10, 1}, {11, 2}, {20, 2}, {21, 3}, {55, 6},
                          {90, 9}, {91, 10}, {100, 10}};
  for (auto& c : cases) EXPECT_EQ(StatusBar::batteryPictureIndex(c[0]), c[1]) << c[0];
  bar->setBattery(0, 55, 1, 0);
  EXPECT_EQ(bar->batteryPicture(), 6);
  bar->setBattery(0, 95, 0, 1); // no charger state: empty picture
  EXPECT_EQ(bar->batteryPicture(), -2);
}

TEST_F(StatusBarTest, ChargingSweepsThePictures) {
  std::vector<int> shown;
  // The colon flips on every call, so each call moves the sweep one picture. Twelve calls show 0
  // to 10 and then 9.
  for (int i = 0; i < 12; ++i) {
    bar->setBattery(2, 50, 1, i % 2);
    shown.push_back(bar->batteryPicture());
  }
  EXPECT_EQ(shown, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 9}));
  bar->setBattery(2, 50, 1, 1); // the colon did not change: nothing moves
  EXPECT_EQ(bar->batteryPicture(), 9);
}

TEST_F(StatusBarTest, ConnectivityIcons) {
  // Signal to Wi-Fi picture: up to 20 gives 0, 21–40 gives 1, 41–65 gives 2, and 66 or more gives
  // 3.
  const int signal[][2] = {{20, 0}, {21, 1}, {40, 1}, {41, 2}, {65, 2}, {66, 3}};
  for (auto& c : signal) {
    bar->setConnectionsStatus(4, 0, 0, 0, 0, 0, 0, c[0]);
    EXPECT_EQ(bar->wifiPicture(), c[1]) << c[0];
  }
  EXPECT_TRUE(bar->iconVisible(1));
  bar->setConnectionsStatus(3, 0, 1, 0, 0, 0, 0, 66);
  EXPECT_FALSE(bar->iconVisible(1));
  EXPECT_FALSE(bar->iconVisible(3));
  bar->setConnectionsStatus(3, 1, 2, 1, 1, 0, 0, 66);
  EXPECT_TRUE(bar->iconVisible(2));
  EXPECT_TRUE(bar->iconVisible(3));
  EXPECT_TRUE(bar->iconVisible(4));
  EXPECT_FALSE(bar->gpsFixPicture());
  EXPECT_TRUE(bar->iconVisible(5));
  bar->setConnectionsStatus(3, 1, 2, 2, 1, 0, 0, 66);
  EXPECT_TRUE(bar->gpsFixPicture());
  bar->setConnectionsStatus(3, 1, 2, 7, 0, 0, 0, 66);
  EXPECT_FALSE(bar->iconVisible(4));
  EXPECT_FALSE(bar->iconVisible(5));
}

TEST_F(StatusBarTest, TimeTextWithBlinkingColon) {
  bar->setTime(7, 5, 0);
  // Hours and minutes are zero-padded to two digits. Colon 0 puts a space where the colon would
  // be.
  EXPECT_EQ(bar->timeText(), "07 05");
  bar->setTime(7, 5, 1);
  EXPECT_EQ(bar->timeText(), "07:05");
  bar->setTime(23, 59, 1);
  EXPECT_EQ(bar->timeText(), "23:59");
}

TEST_F(StatusBarTest, WholeRecordAndAlarmClearReappliesError) {
  auto s = record();
  s->alarm = 5;
  s->system_status = 1;
  s->stabilization_status = 1;
  s->hours = 12;
  s->minutes = 3;
  s->colon = 1;
  s->bat_gauge = 33.7f;
  s->bat_charger_status = 1;
  bar->update(s);
  EXPECT_TRUE(bar->iconVisible(6));
  EXPECT_TRUE(bar->iconVisible(7));
  EXPECT_TRUE(bar->stabilisationVisible());
  EXPECT_EQ(bar->timeText(), "12:03");
  // A gauge of 33.7 falls in the 31–40 band and gives picture 4.
  EXPECT_EQ(bar->batteryPicture(), 4);

  // Hides the system-error icon by hand, so only a later update can show it again.
  bar->setPixmapVisibility(7, false); // as a stale view would have it
  s->alarm = 0;
  bar->update(s);
  EXPECT_FALSE(bar->iconVisible(6));
  EXPECT_TRUE(bar->iconVisible(7)) << "clearing the alarm applies the system error again";
  s->system_status = 0;
  bar->update(s);
  EXPECT_FALSE(bar->iconVisible(7));
}

TEST_F(StatusBarTest, SystemErrorShownAgainAfterReconnection) {
  // The system-error icon 7 shows while the record reports an error. It also shows while the link
  // is down. It hides only when the link is up and the last status had no error.
  bar->setDeviceConnectionStatus(true);
  auto s = record();
  s->system_status = 2;
  bar->update(s);
  EXPECT_TRUE(bar->iconVisible(7));
  bar->setDeviceConnectionStatus(false);
  EXPECT_TRUE(bar->iconVisible(7));
  // Reconnection: the first status carries the same error, then the link is
  // reported up. The error must still show.
  bar->update(s);
  bar->setDeviceConnectionStatus(true);
  EXPECT_TRUE(bar->iconVisible(7));
  s->system_status = 0;
  bar->update(s);
  EXPECT_FALSE(bar->iconVisible(7));
  bar->setDeviceConnectionStatus(false);
  EXPECT_TRUE(bar->iconVisible(7));
  bar->setDeviceConnectionStatus(true);
  EXPECT_FALSE(bar->iconVisible(7));
}

TEST_F(StatusBarTest, DatabaseSuspensionOutlastsTheLink) {
  bar->setDeviceConnectionStatus(true);
  // The second argument of setDataSaveProgress keeps icon 9 shown, and after it a lost link no
  // longer shows icon 7.
  bar->setDataSaveProgress(1, 0);
  EXPECT_TRUE(bar->iconVisible(9));
  bar->setDataSaveProgress(0, 0);
  EXPECT_FALSE(bar->iconVisible(9));
  bar->setDataSaveProgress(0, 1);
  EXPECT_TRUE(bar->iconVisible(9));
  EXPECT_FALSE(bar->iconVisible(7));
  bar->setDeviceConnectionStatus(false);
  EXPECT_FALSE(bar->iconVisible(7)) << "after a suspension the lost link is not shown";
}

TEST_F(StatusBarTest, FillerMakesRoomWhenEveryIconShows) {
  // Every icon is shown. The filler is hidden while the save icon shows too, and comes back once
  // the save icon goes.
  bar->setConnectionsStatus(4, 1, 2, 2, 1, 0, 0, 70);
  bar->setAlarm(1, 1);
  bar->setDataSaveProgress(1, 0);
  EXPECT_FALSE(bar->fillerVisible());
  bar->setDataSaveProgress(0, 0);
  EXPECT_TRUE(bar->fillerVisible());
}

TEST_F(GuiTest, IconCacheOneFilePerSizeAndUnwritableCache) {
  // The test works in a temporary current directory, because the cache files are written relative
  // to it. Each width and height pair gets its own file, and a second call returns the same path.
  // A missing icon gives an empty path and a null pixmap.
  TempDir dir;
  const QString old = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(dir.path())));
  const QString a = loadPicture(":/icons/usb.svg", 20, 17);
  const QString b = loadPicture(":/icons/usb.svg", 30, 17);
  const QString c = loadPicture(":/icons/usb.svg", 17, 20);
  EXPECT_TRUE(QFileInfo::exists(a));
  EXPECT_TRUE(QFileInfo::exists(b));
  EXPECT_TRUE(QFileInfo::exists(c));
  EXPECT_NE(a, b);
  EXPECT_NE(a, c) << "20 x 17 and 17 x 20 share a size sum, not a picture";
  EXPECT_EQ(QPixmap(a).size(), QSize(20, 17));
  EXPECT_EQ(QPixmap(c).size(), QSize(17, 20));
  EXPECT_EQ(loadPicture(":/icons/usb.svg", 20, 17), a); // second call: the same file

  EXPECT_TRUE(loadPicture(":/icons/no_such_icon.svg", 20, 17).isEmpty());
  EXPECT_TRUE(cachedPixmap(":/icons/no_such_icon.svg", 20, 17).isNull());

  // A cache that cannot be written still yields the picture.
  TempDir blocked;
  // A plain file named cache stands where the cache directory would be made. The pixmap must still
  // come back at its requested size.
  write_file(blocked.path() + "/cache", "a file where the cache directory would be");
  ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(blocked.path())));
  QPixmap p = cachedPixmap(":/icons/gps.svg", 20, 17);
  EXPECT_EQ(p.size(), QSize(20, 17));
  // Restores the working directory so later tests run where they started.
  QDir::setCurrent(old);
}

} // namespace
