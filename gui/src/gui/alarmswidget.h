// The alarm screen: one line per active alarm kind with its level, and the
// buttons to silence the horn, acknowledge the alarms, go back to the screen
// shown before, or record a voice note about the event. Everything shown
// follows the alarm status word of the daemon's alarm event.
#pragma once

#include <QSize>
#include <QWidget>
#include <memory>

class QLabel;
class QPushButton;
class R52Protocol;
class RecordSoundWidget;

class AlarmsWidget : public QWidget {
  Q_OBJECT
public:
  enum Key { KEY_HORN = 1, KEY_CONTINUE = 2, KEY_RESET = 3, KEY_NOTE = 4 };
  // Bits of the alarm status word.
  static constexpr int kHorn = 0x40000000;
  static constexpr int kAllAlarms = 0xFFFF;

  explicit AlarmsWidget(QWidget* parent = nullptr);
  ~AlarmsWidget() override;

  void setProtocol(std::shared_ptr<R52Protocol> protocol) { m_r52protocol = protocol; }
  // Centres the screen of the given size over the window.
  void setSize(QSize window, QSize size);
  void setAlarm(int word);
  void setActiveKey(int key);

  // For tests and screenshots.
  int activeKey() const { return m_active_key; }
  int word() const { return m_word; }
  // The text of a kind's line (0 gamma, 1 neutron, 2 dose rate, 3 dose), or
  // empty when the line is hidden.
  QString lineText(int kind) const;
  bool buttonShown(int key) const;
  bool noAlarmShown() const;
  RecordSoundWidget* recorder() const { return m_sound; }

signals:
  // Continue: back to the screen shown before the alarm.
  void exit();

public slots:
  void keyHorn();
  void keyContinue();
  void keyReset();
  void keyNote();
  void exitNoteMenu();

protected:
  void keyPressEvent(QKeyEvent* event) override;

private:
  QLabel* m_label_alarm = nullptr;
  QLabel* m_label_no_alarm = nullptr;
  QLabel* m_lines[4] = {};
  QLabel* m_label_no_alarms = nullptr;
  QPushButton* m_buttons[4] = {}; // horn, continue, reset, note
  int m_active_key = KEY_CONTINUE;
  int m_word = 0;
  std::shared_ptr<R52Protocol> m_r52protocol;
  RecordSoundWidget* m_sound = nullptr;
  QSize m_window;
};
