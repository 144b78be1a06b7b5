// The voice-note recorder: a small dialog that records a spoken note on the
// instrument, plays it back and assigns it to the current survey, alarm or
// assay record, or plays a stored note. Progress comes from the daemon's
// audio progress event. Clicks and alarm sounds are inhibited while the
// microphone or the speaker is in use, and every way out lifts that again.
#pragma once

#include <QRect>
#include <QWidget>
#include <memory>

#include "link/r52_wire.h"

class QLabel;
class QProgressBar;
class QPushButton;
class R52Protocol;

// Record kinds a note is assigned to.
enum { R52_NOTE_SURVEY_TYPE = 1, R52_NOTE_ALARM_TYPE = 3, R52_NOTE_ASSAY_TYPE = 5 };

class RecordSoundWidget : public QWidget {
  Q_OBJECT
public:
  // mode 1 records a new note, 0 plays the note set with setFileNoteId.
  RecordSoundWidget(int mode, int note_type, QWidget* parent = nullptr);
  ~RecordSoundWidget() override;

  void setProtocol(std::shared_ptr<R52Protocol> protocol);
  void setFileNoteId(int id) { m_file_note_id = id; }
  void hideAfterPlay(bool hide) { m_hide_after_play = hide; }
  // Centres the dialog of the given size over the area.
  void place(QRect area, QSize size);

  int status() const { return m_status; }
  int selectedButton() const { return m_button; }
  bool recorded() const { return m_recorded; }
  bool inhibited() const { return m_inhibited; }
  int fileNoteId() const { return m_file_note_id; }
  QString statusText() const;
  int progress() const;

signals:
  void finishedPlay();
  void canceledPlay();
  void exit();

public slots:
  void startRecord();
  void cancelRecord();
  void startPlay();
  void cancelPlay();
  void storeRecord();
  void exitDialog();
  void progressData(std::shared_ptr<R52_progress_indication> progress);

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

private:
  void select(int button);
  void inhibit();
  void lift();

  QLabel* m_status_label = nullptr;
  QProgressBar* m_bar = nullptr;
  QPushButton* m_buttons[4] = {};
  std::shared_ptr<R52Protocol> m_r52protocol;
  int m_button = 1;
  int m_status = 0;
  int m_mode = 1;
  int m_note_type = R52_NOTE_SURVEY_TYPE;
  int m_file_note_id = -1;
  bool m_recorded = false;
  bool m_hide_after_play = false;
  bool m_inhibited = false;
};
