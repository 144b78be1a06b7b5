// The survey screen and the voice-note recorder: offline for what needs no
// daemon (history limit, background cell, menu entries), against a scripted
// instrument for the recorder's sound inhibition, and against a real corvid
// on the simulator driven by keys for survey recording and leaving.
#include "corvid_daemon.h"
#include "link_client.h"
#include "rlk_comm/fake_device.h"
#include "simulator.h"
#include "link/r52_codes.h"
#include "connection/connection.h"
#include "gui/alarmswidget.h"
#include "gui/assaylandscapewidget.h"
#include "gui/contextmenu.h"
#include "gui/mainmenuwidget.h"
#include "gui/mainwindow.h"
#include "gui/messagebox.h"
#include "gui/recordsoundwidget.h"
#include "gui/settingsmenu.h"
#include "gui/specgraph.h"
#include "gui/surveylandscapewidget.h"
#include "gui_app.h"
#include "utils/key_focus.h"
#include "rlk_cpp/r52protocol.h"
#include "rlk_cpp/spectrum.h"

#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <mutex>
#include <set>

namespace {

using namespace link_test;

// Walks a shown context menu down to the entry and chooses it.
::testing::AssertionResult choose(ContextMenu* menu, int index) {
  // Each X press is expected to move the highlight exactly one row down. The wait needs the list
  // to sit on row i+1 and to have stopped moving before the next press. For example, from row 0 to
  // index 2 the function presses X twice and then S. If the highlight is already at or past the
  // index, it presses no X and only chooses with S.
  SettingsMenu* list = menu->menu();
  if (!menu->isVisible()) return ::testing::AssertionFailure() << "menu not shown";
  for (int i = list->currentItem(); i < index; ++i) {
    if (!keyToFocus(Qt::Key_X)) return ::testing::AssertionFailure() << "no focus";
    if (!QTest::qWaitFor([&] { return list->currentItem() == i + 1 && !list->isMoving(); }, 3000))
      return ::testing::AssertionFailure() << "menu stuck at " << list->currentItem();
  }
  if (!keyToFocus(Qt::Key_S)) return ::testing::AssertionFailure() << "no focus";
  return ::testing::AssertionSuccess();
}

// Zeroes the whole record so every field the test does not set reads 0. Only the background
// acquisition percentage, the average cps and the survey recording flag carry values.
std::shared_ptr<R52_status> statusWith(float bg_perc, float bg_cps, int recording = 0) {
  auto s = std::make_shared<R52_status>();
  memset(s.get(), 0, sizeof *s);
  s->bg_acq_perc = bg_perc;
  s->bg_avg_cps = bg_cps;
  s->record_survey = (uint32_t)recording;
  return s;
}

// Pushes kHistory + 1 totals, where the i-th has gamma i and neutron 2i. Both lists must stay at
// kHistory entries with the gamma 0 dropped. So the counts run from 1 to kHistory, and the
// neutrons start at 2.
TEST_F(GuiTest, SurveyHistoryKeepsSixHoursAndDropsTheOldest) {
  SurveyLandscapeWidget survey;
  survey.init(QSize(320, 220), QSize(0, 20));
  for (int i = 0; i < SurveyLandscapeWidget::kHistory + 1; ++i) {
    auto t = std::make_shared<R52_total_data>();
    memset(t.get(), 0, sizeof *t);
    t->gamma_total = (uint32_t)i;
    t->neut_ok = (uint32_t)(i * 2);
    survey.totalData(t);
  }
  ASSERT_EQ(survey.counts().size(), SurveyLandscapeWidget::kHistory);
  ASSERT_EQ(survey.neutrons().size(), SurveyLandscapeWidget::kHistory);
  EXPECT_EQ(survey.counts().first(), 1) << "the first value went";
  EXPECT_EQ(survey.counts().last(), SurveyLandscapeWidget::kHistory);
  EXPECT_EQ(survey.neutrons().first(), 2);
}

TEST_F(GuiTest, SurveyBackgroundCellFollowsTheAcquisition) {
  SurveyLandscapeWidget survey;
  survey.init(QSize(320, 220), QSize(0, 20));
  // 99.9 % shows as 99 on the bar, not rounded up to 100, and the bar keeps a fixed rectangle
  // inside the cell.
  survey.statusData(statusWith(99.9f, 0));
  ASSERT_NE(survey.backgroundBar(), nullptr);
  EXPECT_EQ(survey.backgroundBar()->value(), 99);
  EXPECT_EQ(survey.backgroundBar()->geometry(), QRect(40, 4, 97, 12));
  // A complete acquisition removes the bar. Cell 1 then shows the average with one decimal, so
  // 12.34 becomes "12.3 cps".
  survey.statusData(statusWith(100.0f, 12.34f));
  EXPECT_EQ(survey.backgroundBar(), nullptr);
  EXPECT_EQ(survey.cellText(1), "12.3 cps");
  survey.statusData(statusWith(10.0f, 0));
  ASSERT_NE(survey.backgroundBar(), nullptr) << "a re-acquisition shows the bar again";
  EXPECT_EQ(survey.backgroundBar()->value(), 10);
}

// Each case gives the menu expected for one state. Recording turns "Start record" into "Stop
// record" and adds "Store note". Automatic mode leaves out "Main Menu". Pausing turns "Pause" into
// "Resume" and adds "AutoScale" and "Extent Mode".
TEST_F(GuiTest, SurveyMenuEntriesFollowRecordingPauseAndAutomaticMode) {
  struct Case {
    bool automatic;
    int recording;
    bool pause;
    QStringList texts;
  } cases[] = {
      {false, 0, false, {"Continue", "Assay", "Start record", "Pause", "Reacquire bg", "Main Menu"}},
      {false, 1, false, {"Continue", "Assay", "Stop record", "Pause", "Reacquire bg", "Store note", "Main Menu"}},
      {true, 0, false, {"Continue", "Assay", "Start record", "Pause", "Reacquire bg"}},
      {false, 0, true,
       {"Continue", "Assay", "Start record", "Resume", "Reacquire bg", "AutoScale", "Extent Mode", "Main Menu"}},
  };
  // Each case gets a new widget, so the mode, recording and pause state of one case cannot reach
  // the next.
  for (const Case& c : cases) {
    SurveyLandscapeWidget survey;
    survey.init(QSize(320, 220), QSize(0, 20));
    survey.setAutomaticMode(c.automatic);
    // A background at 100 % means no bar is shown. The third argument sets the daemon's survey
    // recording flag, which picks "Start record" or "Stop record".
    survey.statusData(statusWith(100, 1, c.recording));
    survey.show();
    if (c.pause) {
      // If the first S does not open the menu, the comma expression activates the screen's
      // protocols and presses S again.
      ASSERT_TRUE(keyToFocus(Qt::Key_S) || (survey.activateProtocols(), keyToFocus(Qt::Key_S)));
      // Index 3 is "Pause" in the non-recording menu, and choosing it must stop the rolling
      // display.
      ASSERT_TRUE(choose(survey.contextMenuWidget(), 3));
      ASSERT_FALSE(survey.rolling());
    }
    // Protocols are activated again before S, so every case reads its menu texts from an active
    // screen.
    survey.activateProtocols();
    ASSERT_TRUE(keyToFocus(Qt::Key_S));
    EXPECT_EQ(survey.menuTexts(), c.texts) << "automatic " << c.automatic << " recording " << c.recording;
    survey.contextMenuWidget()->hide();
  }
}

// A scripted instrument for the recorder: it answers every command, hands
// out note 7, fails the commands in `failing`, and records the inhibitions.
struct AudioDevice {
  // Fake instrument whose request handler, set in the constructor, answers every frame the
  // recorder sends.
  client_test::FakeDevice dev;
  // Guards the three containers, which the request handler fills and the test reads or sets
  // through the methods below.
  std::mutex lock;
  // One (mixer, alarm) pair for each SET_INHIBITION frame that has a full payload, in arrival
  // order.
  std::vector<std::pair<int, int>> inhibitions;
  // Every command code received, including those that are then refused.
  std::vector<int> commands;
  // Command codes that get an empty reply with status 1 instead of their normal answer.
  std::set<int> failing;

  AudioDevice() {
    // The order matters. Each frame is logged, and a SET_INHIBITION is decoded, before the failure
    // check, so refused commands still show in the record. START_RECORD_AUDIO returns note id 7,
    // and any other command gets an empty success reply.
    dev.on_request([this](client_test::FakeDevice& d, const Frame& f) {
      std::lock_guard<std::mutex> g(lock);
      commands.push_back(f.cmd);
      // A payload shorter than R52_inhibition is not decoded, so no pair is recorded for it.
      if (f.cmd == R52_CMD_SET_INHIBITION && f.payload.size() >= sizeof(R52_inhibition)) {
        R52_inhibition i;
        memcpy(&i, f.payload.data(), sizeof i);
        inhibitions.emplace_back(i.mixer, i.alarm);
      }
      if (failing.count(f.cmd)) {
        d.reply(f, nullptr, 0, 1);
        return;
      }
      if (f.cmd == R52_CMD_START_RECORD_AUDIO) {
        uint32_t id = 7;
        d.reply(f, &id, sizeof id);
        return;
      }
      d.reply(f);
    });
  }
  std::pair<int, int> lastInhibition() {
    std::lock_guard<std::mutex> g(lock);
    // (-1, -1) means no inhibition was ever sent, which keeps it apart from a lifted one, (0, 0).
    return inhibitions.empty() ? std::make_pair(-1, -1) : inhibitions.back();
  }
  int count(int cmd) {
    std::lock_guard<std::mutex> g(lock);
    return (int)std::count(commands.begin(), commands.end(), cmd);
  }
};

// The fixture opens a main window on the fake device's port. SetUp fails unless deviceConnected is
// emitted within 5 s, so every test starts with a live protocol.
class Recorder : public GuiTest {
protected:
  AudioDevice device;
  std::unique_ptr<MainWindow> window;

  void SetUp() override {
    GuiTest::SetUp();
    window = std::make_unique<MainWindow>(nullptr, device.dev.port());
    window->setSize(QSize(320, 240));
    QSignalSpy connected(window->connection(), &Connection::deviceConnected);
    ASSERT_TRUE(QTest::qWaitFor([&] { return connected.count() == 1; }, 5000));
  }
  // Builds an audio progress event from kind, position and total, with a fixed fourth field of
  // 8000. The tests below use kind 0 while recording and kind 1 during playback.
  std::shared_ptr<R52_progress_indication> progress(int kind, int pos, int total) {
    auto p = std::make_shared<R52_progress_indication>();
    *p = {R52_PROGRESS_AUDIO, {(uint32_t)kind, (uint32_t)pos, (uint32_t)total, 8000}};
    return p;
  }
};

// Each case refuses some commands, runs the keys, and exits if the dialog is still open. Whatever
// the path, the widget must end up not inhibited, and the last inhibition sent must be (0, 0).
TEST_F(Recorder, EveryWayOutLiftsTheInhibition) {
  struct Case {
    const char* name;
    std::set<int> failing;
    std::function<void(RecordSoundWidget&)> run;
  } cases[] = {
      {"a failed play after stopping the recording", {R52_CMD_PLAY_AUDIO},
       [](RecordSoundWidget&) {
         keyToFocus(Qt::Key_S); // record
         keyToFocus(Qt::Key_S); // stop: the playback is refused
       }},
      {"exit while recording", {},
       [](RecordSoundWidget& r) {
         keyToFocus(Qt::Key_S);
         r.exitDialog();
       }},
      {"exit while playing", {},
       [](RecordSoundWidget&) {
         keyToFocus(Qt::Key_S);
         keyToFocus(Qt::Key_S); // stop recording: plays back
         keyToFocus(Qt::Key_X);
         keyToFocus(Qt::Key_S); // nothing: exit is not selectable while playing
       }},
      {"a refused recording", {R52_CMD_START_RECORD_AUDIO}, [](RecordSoundWidget&) { keyToFocus(Qt::Key_S); }},
  };
  for (const Case& c : cases) {
    {
      // failing is set under the device lock because the request handler reads it for every frame.
      std::lock_guard<std::mutex> g(device.lock);
      device.failing = c.failing;
    }
    RecordSoundWidget r(1, R52_NOTE_SURVEY_TYPE);
    r.setProtocol(window->r52());
    r.place(QRect(0, 20, 320, 220), QSize(210, 140));
    showActivated(&r);
    c.run(r);
    // Cases that leave the dialog open are closed here, so the check also covers leaving through
    // exitDialog.
    if (r.isVisible()) r.exitDialog();
    EXPECT_FALSE(r.inhibited()) << c.name;
    EXPECT_EQ(device.lastInhibition(), std::make_pair(0, 0)) << c.name;
  }
}

// Status goes 1 while recording, 2 while playing and 3 once played. Recording inhibits with (1, 2)
// and takes note id 7 from the fake device. Playback ends when position reaches total, 100 of 100,
// which lifts the inhibition. Only then can X move to button 3, whose S sends one ASSIGN_NOTE,
// emits exit once and hides the dialog.
TEST_F(Recorder, RecordsPlaysBackAndAssignsToTheSurvey) {
  RecordSoundWidget r(1, R52_NOTE_SURVEY_TYPE);
  r.setProtocol(window->r52());
  r.place(QRect(0, 20, 320, 220), QSize(210, 140));
  QSignalSpy exited(&r, &RecordSoundWidget::exit);
  showActivated(&r);
  ASSERT_TRUE(keyToFocus(Qt::Key_S));
  EXPECT_EQ(r.status(), 1);
  EXPECT_EQ(device.lastInhibition(), std::make_pair(1, 2));
  EXPECT_EQ(r.fileNoteId(), 7);
  // While recording, X leaves button 1 selected, because store cannot be selected yet.
  ASSERT_TRUE(keyToFocus(Qt::Key_X)) << "store is not selectable before playback";
  EXPECT_EQ(r.selectedButton(), 1);
  ASSERT_TRUE(keyToFocus(Qt::Key_S)); // stop: plays back at once
  EXPECT_EQ(r.status(), 2);
  EXPECT_EQ(device.count(R52_CMD_PLAY_AUDIO), 1);
  r.progressData(progress(1, 50, 100));
  EXPECT_EQ(r.progress(), 50);
  EXPECT_EQ(r.statusText(), "Playing...");
  r.progressData(progress(1, 100, 100));
  EXPECT_EQ(r.status(), 3);
  EXPECT_TRUE(r.recorded());
  EXPECT_EQ(device.lastInhibition(), std::make_pair(0, 0));
  // The play button stays selected; the next one stores.
  EXPECT_EQ(r.selectedButton(), 2);
  ASSERT_TRUE(keyToFocus(Qt::Key_X));
  EXPECT_EQ(r.selectedButton(), 3);
  ASSERT_TRUE(keyToFocus(Qt::Key_S));
  EXPECT_EQ(device.count(R52_CMD_ASSIGN_NOTE), 1);
  EXPECT_EQ(exited.count(), 1);
  EXPECT_FALSE(r.isVisible());
}

TEST_F(Recorder, ARecordingAtItsLimitPlaysBackByItself) {
  RecordSoundWidget r(1, R52_NOTE_ALARM_TYPE);
  r.setProtocol(window->r52());
  showActivated(&r);
  ASSERT_TRUE(keyToFocus(Qt::Key_S));
  // A recording progress of 15 of 15 reaches the limit. The widget starts playback by itself, so
  // status becomes 2 and exactly one PLAY_AUDIO is sent.
  r.progressData(progress(0, 15, 15));
  EXPECT_EQ(r.status(), 2);
  EXPECT_EQ(device.count(R52_CMD_PLAY_AUDIO), 1);
}

TEST_F(Recorder, PlayModeClosesAfterPlaybackWhenAsked) {
  // Mode 0 with a preset note id 3 starts playback as soon as the widget is shown. With
  // hideAfterPlay set, the final progress, 10 of 10, must hide it and lift the inhibition.
  RecordSoundWidget r(0, R52_NOTE_SURVEY_TYPE);
  r.setProtocol(window->r52());
  r.setFileNoteId(3);
  r.hideAfterPlay(true);
  showActivated(&r);
  EXPECT_EQ(r.status(), 2);
  r.progressData(progress(1, 10, 10));
  EXPECT_FALSE(r.isVisible());
  EXPECT_FALSE(r.inhibited());
}

// Runs a real corvid on a simulator laid out in SetUp, and shows a window at (0, 0) that must
// connect within 5 s.
class SurveyLink : public GuiTest {
protected:
  Corvid corvid;
  std::unique_ptr<MainWindow> w;

  void SetUp() override {
    GuiTest::SetUp();
    std::vector<int> counts(1024);
    // Channels 0–9 are empty, then counts fall by 2 per channel, from 2980 at channel 10 to 954 at
    // channel 1023.
    for (int i = 0; i < 1024; ++i) counts[i] = i < 10 ? 0 : 3000 - 2 * i;
    sim_test::lay_out_simulator(corvid.root, {sim_test::spectrum_file(98000000, 100000000, counts),
                                              "1001 1002 1003 1004", "0 1", "", "500 500"});
    // On failure, the daemon's output is printed with the assertion.
    ASSERT_TRUE(corvid.start()) << corvid.output();
    w = std::make_unique<MainWindow>(nullptr, corvid.port);
    w->setSize(QSize(320, 240));
    w->move(0, 0);
    w->show();
    QSignalSpy connected(w->connection(), &Connection::deviceConnected);
    ASSERT_TRUE(QTest::qWaitFor([&] { return connected.count() == 1; }, 5000));
  }
  // Reads the daemon's survey recording flag over a separate link, apart from the window's own
  // connection. It returns -1 if the link or the call fails, so a failure never passes as 0 or 1.
  int recordSurveyStatus() {
    Link link;
    if (!link.connect_tcp(corvid.port)) return -1;
    auto s = link.call(R52_CMD_GET_STATUS);
    return s ? (int)s->as<R52_status_data>().record_survey : -1;
  }
};

TEST_F(SurveyLink, StartScreenRecordsASurveyFromItsMenuAndLeaves) {
  SurveyLandscapeWidget* survey = w->survey();
  ASSERT_NE(survey, nullptr) << "the first connection shows the survey screen";
  EXPECT_TRUE(survey->isVisible());
  EXPECT_EQ(survey->geometry(), QRect(0, 20, 320, 220));
  // Total events fill the history and the cells.
  ASSERT_TRUE(QTest::qWaitFor([&] { return survey->counts().size() >= 2; }, 5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return survey->cellText(2).endsWith("/hr"); }, 3000)) << survey->cellText(2).toStdString();
  EXPECT_NE(survey->countText().trimmed(), "-");

  ASSERT_TRUE(keyToFocus(Qt::Key_S));
  ASSERT_TRUE(survey->contextMenuWidget()->isVisible());
  EXPECT_EQ(survey->menuTexts().value(2), "Start record");
  // Index 2 is "Start record". The daemon flag is read at once after choosing, but the screen's
  // recording state is waited for, because it follows only with the next status event.
  ASSERT_TRUE(choose(survey->contextMenuWidget(), 2));
  EXPECT_EQ(recordSurveyStatus(), 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return survey->recording(); }, 3000)) << "the status event follows";

  ASSERT_TRUE(keyToFocus(Qt::Key_S)) << "the screen has the keys again";
  EXPECT_EQ(survey->menuTexts().value(2), "Stop record");
  EXPECT_TRUE(survey->menuTexts().contains("Store note"));
  // While recording, index 2 is "Stop record".
  ASSERT_TRUE(choose(survey->contextMenuWidget(), 2));
  EXPECT_EQ(recordSurveyStatus(), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !survey->recording(); }, 3000));

  // "Assay" leads to the assay screen, whose menu leads back.
  ASSERT_TRUE(keyToFocus(Qt::Key_S));
  // Index 1 is "Assay". The survey hides, and index 3 of the assay menu, "Survey", brings it back.
  ASSERT_TRUE(choose(survey->contextMenuWidget(), 1));
  ASSERT_NE(w->assay(), nullptr);
  EXPECT_TRUE(w->assay()->isVisible());
  EXPECT_FALSE(survey->isVisible());
  ASSERT_TRUE(keyToFocus(Qt::Key_S));
  ASSERT_EQ(w->assay()->menuTexts().value(3), "Survey");
  ASSERT_TRUE(choose(w->assay()->contextMenuWidget(), 3));
  EXPECT_TRUE(survey->isVisible());
  EXPECT_FALSE(w->assay()->isVisible());

  // The last entry leaves for the main menu.
  ASSERT_TRUE(keyToFocus(Qt::Key_S));
  // The last index is computed, because the menu's length depends on recording, pause and
  // automatic mode.
  const int last = survey->menuTexts().size() - 1;
  ASSERT_EQ(survey->menuTexts().value(last), "Main Menu");
  ASSERT_TRUE(choose(survey->contextMenuWidget(), last));
  ASSERT_NE(w->mainMenu(), nullptr);
  EXPECT_TRUE(w->mainMenu()->isVisible());
  EXPECT_FALSE(survey->isVisible());
}

// Each case gives a status word with the four line texts, the buttons shown among 1 to 4 and the
// active button expected. With word 0 every line is empty, only button 2 shows and noAlarmShown is
// true.
TEST_F(GuiTest, AlarmScreenDrawsTheStatusWord) {
  struct Case {
    int word;
    QStringList lines; // gamma, neutron, dose rate, dose
    QList<int> buttons;
    int active;
  } cases[] = {
      {0x12, {"GAMMA ALARM L2", "NEUTRON ALARM L1", "", ""}, {2, 3, 4}, 2},
      {0x40000001, {"GAMMA ALARM L1", "", "", ""}, {1}, 1},
      {0, {"", "", "", ""}, {2}, 2},
      {0x3, {"GAMMA ALARM L1", "", "", ""}, {2, 3, 4}, 2},
      {0x20, {"", "NEUTRON ALARM L2", "", ""}, {2, 3, 4}, 2},
      {0x8400, {"", "", "DOSE RATE ALARM L3", "DOSE ALARM L4"}, {2, 3, 4}, 2},
  };
  for (const Case& c : cases) {
    // A new widget for each word, so no earlier alarm stays in it.
    AlarmsWidget a;
    a.setSize(QSize(320, 240), QSize(230, 200));
    a.setAlarm(c.word);
    QStringList lines;
    QList<int> buttons;
    for (int k = 0; k < 4; ++k) lines << a.lineText(k);
    for (int b = 1; b <= 4; ++b)
      if (a.buttonShown(b)) buttons << b;
    EXPECT_EQ(lines, c.lines) << std::hex << c.word;
    EXPECT_EQ(buttons, c.buttons) << std::hex << c.word;
    EXPECT_EQ(a.activeKey(), c.active) << std::hex << c.word;
    EXPECT_EQ(a.noAlarmShown(), c.word == 0);
  }
}

// With word 0x40000001, X leaves the active key on the horn. After the word becomes 0x1, W moves
// from continue back to note, and two X presses go to continue and then reset. With word 0, X
// stays on continue.
TEST_F(GuiTest, AlarmScreenKeysCycleOnlyWithoutHorn) {
  AlarmsWidget a;
  a.setSize(QSize(320, 240), QSize(230, 200));
  a.setAlarm(0x40000001);
  showActivated(&a);
  ASSERT_TRUE(keyToFocus(Qt::Key_X));
  EXPECT_EQ(a.activeKey(), AlarmsWidget::KEY_HORN) << "the horn is answered first";
  a.setAlarm(0x1);
  ASSERT_TRUE(keyToFocus(Qt::Key_W));
  EXPECT_EQ(a.activeKey(), AlarmsWidget::KEY_NOTE) << "from continue back to note";
  ASSERT_TRUE(keyToFocus(Qt::Key_X));
  EXPECT_EQ(a.activeKey(), AlarmsWidget::KEY_CONTINUE);
  ASSERT_TRUE(keyToFocus(Qt::Key_X));
  EXPECT_EQ(a.activeKey(), AlarmsWidget::KEY_RESET);
  a.setAlarm(0);
  ASSERT_TRUE(keyToFocus(Qt::Key_X));
  EXPECT_EQ(a.activeKey(), AlarmsWidget::KEY_CONTINUE) << "nothing to move to without alarms";
}

TEST_F(SurveyLink, AnAlarmPopsUpIsSilencedResetAndReturnsToTheSurvey) {
  // Neutron alarms on, level 1 at 100 counts, no averaging: the simulator's
  // neutron alarm file raises it at once.
  R52_params params;
  memset(&params, 0, sizeof params);
  ASSERT_TRUE(w->r52()->getParams(params));
  // Only level 1 (100 counts) is within reach. Levels 2 to 4 are set to 100000, so the screen
  // should show L1.
  params.neutron_alarm_status = 1;
  params.neutron_alarm_filter_len = 1;
  params.neutron_alarm_threshold_l1 = 100;
  params.neutron_alarm_threshold_l2 = params.neutron_alarm_threshold_l3 = params.neutron_alarm_threshold_l4 =
      100000;
  ASSERT_TRUE(w->r52()->setParams(params)) << corvid.output();
  SurveyLandscapeWidget* survey = w->survey();
  ASSERT_TRUE(survey && survey->isVisible());

  Link link;
  ASSERT_TRUE(link.connect_tcp(corvid.port));
  uint32_t neutron = 0x4;
  auto reply = link.call(R52_CMD_SIMULATE_ALARM, neutron);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->error, 0);
  AlarmsWidget* alarms = w->alarms();
  // The screen is waited for because it appears only with the daemon's alarm event.
  ASSERT_TRUE(QTest::qWaitFor([&] { return alarms->isVisible(); }, 6000)) << "the alarm event pops the screen up";
  EXPECT_EQ(alarms->lineText(1), "NEUTRON ALARM L1");
  EXPECT_EQ(alarms->activeKey(), AlarmsWidget::KEY_HORN);

  ASSERT_TRUE(keyToFocus(Qt::Key_S)); // silence the horn
  // S on the horn key sends a silence, and the horn bit leaves the word only after the daemon
  // answers, hence the wait.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !(alarms->word() & AlarmsWidget::kHorn); }, 4000));
  EXPECT_TRUE(alarms->buttonShown(AlarmsWidget::KEY_RESET));
  EXPECT_EQ(alarms->activeKey(), AlarmsWidget::KEY_CONTINUE);
  ASSERT_TRUE(keyToFocus(Qt::Key_X));
  ASSERT_EQ(alarms->activeKey(), AlarmsWidget::KEY_RESET);
  ASSERT_TRUE(keyToFocus(Qt::Key_S));
  EXPECT_FALSE(alarms->isVisible());
  auto status = link.call(R52_CMD_GET_STATUS);
  ASSERT_TRUE(status);
  // The lower 16 bits of the daemon's alarm word must be clear after reset.
  EXPECT_EQ(status->as<R52_status_data>().alarm & 0xFFFFu, 0u) << "the alarms were acknowledged";
  EXPECT_TRUE(survey->isVisible()) << "Continue goes back to the screen the alarm came over";
  EXPECT_EQ(w->currentIndex(), (int)SCREEN_SURVEY);
  EXPECT_TRUE(keyToFocus(Qt::Key_S)) << "and it has the keys";
  EXPECT_TRUE(survey->contextMenuWidget()->isVisible());
}

// Every channel holds 5. The act and total sample numbers place the spectrum before, at or past
// the end of the assay.
std::shared_ptr<Spectrum> assaySpectrum(int act, int total, int channels = 1024) {
  auto s = std::make_shared<Spectrum>(QVector<int>(channels, 5), 1000u, 1000u, 5u * channels, 1u, 0.0f);
  s->setActSample(act);
  s->setTotalSample(total);
  return s;
}

// Showing the assay screen must inhibit with (1, 1), start one accumulation and use 60 s when no
// method is set. A 256-channel spectrum is not drawn. Sample 3 of 5 fills the bar to 3, and sample
// 6 of 5 ends the assay. That sends one stop, lifts the inhibition, and keeps later spectra from
// being drawn.
TEST_F(Recorder, AssayFinishesAtOrPastItsEndAndLiftsTheInhibitionAtOnce) {
  window->showWidget(SCREEN_ASSAY);
  AssayLandscapeWidget* assay = window->assay();
  ASSERT_NE(assay, nullptr);
  ASSERT_TRUE(assay->isVisible());
  EXPECT_EQ(assay->measTime(), 60) << "no method: the default time";
  EXPECT_EQ(device.lastInhibition(), std::make_pair(1, 1));
  EXPECT_EQ(device.count(R52_CMD_START_ASSAY_ACC_SPECTRUM), 1);
  assay->spectrumData(assaySpectrum(1, 5, 256));
  EXPECT_EQ(assay->drawnSpectra(), 0) << "only 1024 channels count";
  assay->spectrumData(assaySpectrum(3, 5));
  EXPECT_FALSE(assay->finished());
  EXPECT_EQ(assay->progressBar()->value(), 3);
  // The event of the fifth sample was lost: the sixth ends the assay.
  assay->spectrumData(assaySpectrum(6, 5));
  EXPECT_TRUE(assay->finished());
  EXPECT_TRUE(assay->isVisible());
  EXPECT_EQ(device.lastInhibition(), std::make_pair(0, 0)) << "alarms sound again while the results show";
  EXPECT_EQ(device.count(R52_CMD_STOP_ASSAY_ACC_SPECTRUM), 1);
  const int drawn = assay->drawnSpectra();
  assay->spectrumData(assaySpectrum(7, 5));
  EXPECT_EQ(assay->drawnSpectra(), drawn) << "later spectra are not drawn";

  // Save: the notice says what the store did.
  for (bool fails : {true, false}) {
    {
      std::lock_guard<std::mutex> g(device.lock);
      device.failing = fails ? std::set<int>{R52_CMD_STORE_ASSAY} : std::set<int>{};
    }
    showActivated(assay);
    ASSERT_TRUE(keyToFocus(Qt::Key_S));
    ASSERT_EQ(assay->menuTexts().value(4), "Save");
    ASSERT_TRUE(choose(assay->contextMenuWidget(), 4));
    ASSERT_TRUE(assay->notice()->isVisible());
    EXPECT_EQ(assay->notice()->textLabel()->text(), fails ? "Assay not saved." : "Assay saved.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !assay->notice()->isVisible(); }, 4000));
  }

  // New assay: the daemon's assay is stopped and started again.
  const int starts = device.count(R52_CMD_START_ASSAY_ACC_SPECTRUM), stops = device.count(R52_CMD_STOP_ASSAY_ACC_SPECTRUM);
  showActivated(assay);
  ASSERT_TRUE(keyToFocus(Qt::Key_S));
  ASSERT_TRUE(choose(assay->contextMenuWidget(), 1));
  EXPECT_EQ(device.count(R52_CMD_START_ASSAY_ACC_SPECTRUM), starts + 1);
  EXPECT_FALSE(assay->finished());
  EXPECT_EQ(device.lastInhibition(), std::make_pair(1, 1));
  // Leaving for the survey stops it and lifts the inhibition.
  ASSERT_TRUE(keyToFocus(Qt::Key_S));
  ASSERT_TRUE(choose(assay->contextMenuWidget(), 3));
  EXPECT_FALSE(assay->isVisible());
  EXPECT_EQ(device.count(R52_CMD_STOP_ASSAY_ACC_SPECTRUM), stops + 1);
  EXPECT_EQ(device.lastInhibition(), std::make_pair(0, 0));
  EXPECT_EQ(window->currentIndex(), (int)SCREEN_SURVEY);
}

TEST_F(GuiTest, AssayValuesKeepThreeFigures) {
  // Three significant figures: 123.4 becomes "123", 12.34 becomes "12.3", and 1.0 keeps one
  // decimal as "1.0".
  EXPECT_EQ(AssayLandscapeWidget::formatValue(123.4f), "123");
  EXPECT_EQ(AssayLandscapeWidget::formatValue(12.34f), "12.3");
  EXPECT_EQ(AssayLandscapeWidget::formatValue(1.0f), "1.0");
}

} // namespace
