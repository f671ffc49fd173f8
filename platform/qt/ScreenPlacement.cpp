/*
 * Clamps a window's position into the room, each axis on its own.
 */
#include "ScreenPlacement.h"

#include <algorithm>

namespace {

int KeepWithin(int start, int length, int roomStart, int roomLength)
{
    const int farthest = roomStart + roomLength - length;
    // The near edge wins: length 1200 in a room of 1000 from 0 gives farthest -200, then 0.
    return std::max(roomStart, std::min(start, farthest));
}

} // namespace

QPoint KeepOnScreen(const QRect& wanted, const QRect& room)
{
    return { KeepWithin(wanted.x(), wanted.width(), room.x(), room.width()),
        KeepWithin(wanted.y(), wanted.height(), room.y(), room.height()) };
}
