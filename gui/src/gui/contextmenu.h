// The pop-up menu of the screens: a translucent framed window holding one
// list menu, centred on the screen area, with the keyboard while shown.
#pragma once

#include <QPoint>
#include <QSize>
#include <QStringList>
#include <QWidget>

class QFrame;
class SettingsMenu;

class ContextMenu : public QWidget {
  Q_OBJECT
public:
  explicit ContextMenu(QWidget* parent = nullptr);
  ~ContextMenu() override;

  void setupMenu(QStringList& icons, QStringList& texts, int rows);
  void init(QSize size, float fw, float fh, QPoint pos = QPoint());
  void setOpacity(float opacity);
  SettingsMenu* menu() const { return m_ui.menu; }
  void setVisible(bool visible) override;

signals:
  void selectedItem(int index);
  void animationStarted();
  void animationStopped();

public slots:
  void selectedMenu(int index);

protected:
  void hideEvent(QHideEvent* event) override;

private:
  struct {
    QFrame* frame = nullptr;
    SettingsMenu* menu = nullptr;
  } m_ui;
};
