// Showing a screen or pop-up so that it receives the forwarded keys.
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
