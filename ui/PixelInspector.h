#pragma once

#include <QObject>
#include <QPoint>
#include <QString>

class TImageView;

// The window's pixel inspector: over either pane a tooltip follows the pointer and names the
// bitmap pixel under it and the same pixel of the other pane, in PixelReport's words. It watches
// the two views and their frames and draws nothing of its own, so hovering repaints no pane: a
// mouse move costs one read of each pane's pixel and the tooltip's own repaint (bin/window_timings
// times it).
class PixelInspector : public QObject {
    Q_OBJECT

public:
    PixelInspector(TImageView* source, TImageView* result, QObject* parent);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The tooltip for a point of `pane` (a view or its frame, in that widget's coordinates):
    // empty on the frame's bevel, and while neither view holds a picture.
    QString TextAt(const QWidget* pane, QPoint point) const;

    TImageView* source_;
    TImageView* result_;
};
