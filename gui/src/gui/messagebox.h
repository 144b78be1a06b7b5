// The dialog for questions and notices: caption, optional icon, up to two
// lines of text and up to two buttons; A and D pick a button, S confirms.
#pragma once

#include <QColor>
#include <QSize>
#include <QString>
#include <QWidget>

class QFrame;
class QLabel;
class QPushButton;
class QTimer;

class MessageBox : public QWidget {
  Q_OBJECT
public:
  explicit MessageBox(QWidget* parent = nullptr);
  ~MessageBox() override;

  void setSize(QSize parent_size, QSize size);
  void setCaption(QString caption);
  void setText(QString text);
  void setText2(QString text);
  void setButton(QString text);
  void setButton2(QString text);
  int activeButton() const { return m_active_btn; }

  // For tests and screens that look at the box.
  QLabel* captionLabel() const { return m_ui.label_caption; }
  QLabel* iconLabel() const { return m_ui.label_icon; }
  QLabel* textLabel() const { return m_ui.label; }
  QLabel* text2Label() const { return m_ui.label2; }
  QPushButton* leftButton() const { return m_ui.button; }
  QPushButton* rightButton() const { return m_ui.button2; }
  bool hideTimerActive() const;
  void setVisible(bool visible) override;

signals:
  void selectedItem(int state);

public slots:
  void setIcon(QString path_icon, QSize size);
  void setOneTimeTimer(int msec);
  void clear();
  void changeStatus();

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void hideEvent(QHideEvent* event) override;

private:
  void cancelTimer();
  QPushButton* activeButtonWidget() const;

  struct {
    QFrame* frame = nullptr;
    QLabel* label_caption = nullptr;
    QLabel* label_icon = nullptr;
    QLabel* label = nullptr;
    QLabel* label2 = nullptr;
    QPushButton* button = nullptr;
    QPushButton* button2 = nullptr;
  } m_ui;
  int m_active_btn = 1;
  QColor m_active_color;
  QColor m_inactive_color;
  QTimer* m_hide_timer;
};
