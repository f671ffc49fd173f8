#pragma once

#include <QPoint>
#include <QRect>

// Where a window that wants the place `wanted` goes on a screen whose free area is `room`: where it
// fits, where it wants to be; along an axis where it would run over the far edge, slid back just
// far enough, but never past the near edge, so that its title bar and top-left corner stay on the
// screen even when the window is larger than the room.
QPoint KeepOnScreen(const QRect& wanted, const QRect& room);
