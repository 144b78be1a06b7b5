// The main menu's carousel: large icons rolled left and right with A and D,
// the centred one enlarged on a highlight box with its label, S opens it.
#pragma once

#include <QColor>
#include <QGraphicsView>
#include <QList>
#include <QSize>
#include <QStringList>

class QGraphicsItem;
class QGraphicsTextItem;
class QPropertyAnimation;
class RoundedRect;

// A carousel view whose index, scale and textColor values are Q_PROPERTYs, so QPropertyAnimation
// objects and name-based setProperty calls can drive them; MainMenuWidget::setMenuIndex writes
// index that way.
class MainMenu : public QGraphicsView {
  Q_OBJECT
  Q_PROPERTY(qreal index READ index WRITE setIndex)
  Q_PROPERTY(qreal scale READ iconScale WRITE setScale)
  Q_PROPERTY(QColor textColor READ textColor WRITE setText)

public:
  explicit MainMenu(QWidget* parent = nullptr);

  void setup(QStringList labels, QStringList icons);
  // Lays the carousel out at this size; call after setup.
  void setWindowSize(QSize size);

  qreal index() const { return m_index; }
  void setIndex(qreal f);
  qreal iconScale() const { return m_scale; }
  void setScale(qreal s);
  QColor textColor() const;
  // The write accessor of the textColor property; it takes a QColor.
  void setText(QColor c);

  int currentItem() const { return m_current_item; }
  int queuedMoves() const { return m_fast_move; }
  bool isMoving() const;
  QList<QGraphicsItem*> icons() const { return m_icons; }
  QString label() const;
  RoundedRect* highlight() const { return m_highlight; }

signals:
  // Carries a position in the carousel's list, not a screen number; MainMenuWidget maps it through
  // its idx list.
  void selectedMenu(int index);

public slots:
  void makeItemMove();
  void animationFinished();
  void normalAnimationFinished();

protected:
  void keyPressEvent(QKeyEvent* event) override;

private:
  void setupScene();
  void preparation();
  void fastMove();
  void startRoll();
  void setAnimation(QPropertyAnimation* animation, const QVariant& from, const QVariant& to,
                    int duration, bool fast, bool connect);
  // True only for positions 0 to m_icons.size() - 1; with five icons both -1 and 5 are rejected.
  bool validItem(int n) const { return n >= 0 && n < m_icons.size(); }

  qreal m_index = 0;
  QList<QGraphicsItem*> m_icons;
  QPropertyAnimation* m_animation;
  QPropertyAnimation* m_animation_icon_size;
  QPropertyAnimation* m_animation_text;
  int m_current_item = 1;
  QGraphicsTextItem* m_menu_text_item = nullptr;
  QStringList m_menu_text;
  QStringList m_icon_names;
  int m_scalling = 0;
  int m_delta = 0;
  QList<float> m_positions;
  int m_waiting_for_end_animation = 0;
  // Starts as (-1, -1), an invalid QSize, until setWindowSize gives the real one.
  QSize m_size = QSize(-1, -1);
  int m_midpoint = 120;
  int m_step = 80;
  int m_icon_width = 0;
  int m_fast_move = 0;
  int m_midpoint_height = 0;
  // The scale that iconScale returns before any setScale call.
  qreal m_scale = 1.2;
  int m_icon_height = 0;
  RoundedRect* m_highlight = nullptr;
};
