// Showing a screen or pop-up so that it receives the forwarded keys, and
// giving the keys back when a pop-up goes.
#pragma once

class QWidget;

// There is no window manager on the instrument (linuxfb), under VNC or
// Xvfb: show() and setFocus() leave the application without an active window
// and so without a focus widget until the window is activated, and the keys
// the daemon forwards would be lost. Shows, raises and activates the window
// of `widget` and gives the keyboard focus to `focus` (or to `widget`).
void showActivated(QWidget* widget, QWidget* focus = nullptr);

// The same for a widget that has just been shown (from setVisible).
void activateShown(QWidget* widget, QWidget* focus = nullptr);

// Pop-ups (message boxes, context menus) call these as they are shown and
// hidden. Nothing activates the window underneath when a pop-up hides, so
// the pop-up remembers where the keys were when it came (outside itself)
// and gives them back when it goes: to that widget, or, when it has gone
// too, to where it would have given them, or else to the last visible
// screen. When the keys have meanwhile moved elsewhere (a new pop-up, a new
// screen) they stay there.
void popupShown(QWidget* popup);
void popupHidden(QWidget* popup);
