/*
 * Keeps widget and model the same size in both directions and paints the model's bitmap. A model
 * change reaches ModelChanged, which resizes the widget and schedules a repaint; a resize from
 * outside is handed to the model by resizeEvent. Painting and BitmapPoint share ShownLine, so a
 * point inside the view maps to the very pixel painted there.
 */
#include "TImageView.h"

#include <cstdint>
#include <vector>

#include <QFrame>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>

#include "TCanvas.h"
#include "ToQRgb.h"

namespace {

// Nearest neighbour: the bitmap column (or row) that view column `v` shows where `bitmapSize`
// pixels are stretched over `viewSize`; rounded down, also left of the view.
int ShownLine(int v, int bitmapSize, int viewSize)
{
    const std::int64_t scaled = std::int64_t { v } * bitmapSize;
    // Integer division truncates toward zero, so negatives are rounded down by hand: 10 pixels
    // over 20 with v = -1 give -((19 + 10) / 20) = -1, where plain division would give 0, a real
    // column.
    return static_cast<int>(scaled >= 0 ? scaled / viewSize : -((viewSize - 1 - scaled) / viewSize));
}

} // namespace

TImageView::TImageView(QWidget* parent)
    : QWidget(parent)
{
    model_.SetOnChange([this] { ModelChanged(); });
}

void TImageView::Loaded()
{
    if (model_.GetWidth() != width() || model_.GetHeight() != height())
        model_.SetSize(width(), height());
}

void TImageView::ModelChanged()
{
    const QSize wanted(model_.GetWidth(), model_.GetHeight());
    // The resize comes back through resizeEvent, which finds the sizes equal and leaves the model
    // alone, so the two do not loop.
    if (size() != wanted)
        resize(wanted);
    update();
}

void TImageView::resizeEvent(QResizeEvent*)
{
    if (model_.GetWidth() != width() || model_.GetHeight() != height())
        model_.SetSize(width(), height());
}

QRect TImageView::VisibleRect() const
{
    QRect visible = rect();
    if (const QWidget* parent = parentWidget()) {
        const auto* frame = qobject_cast<const QFrame*>(parent);
        const QRect inside = frame != nullptr ? frame->contentsRect() : parent->rect();
        // pos() is in the parent's coordinates: with the inside starting at 0, a view at x = -30
        // shows its columns from 30 on.
        visible &= inside.translated(-pos());
    }
    return visible;
}

bool TImageView::Scaled(const TBitmap& bitmap) const noexcept
{
    // The tests for positive sizes keep ShownLine from dividing by zero.
    return model_.GetStretch() && (bitmap.GetWidth() != width() || bitmap.GetHeight() != height()) && width() > 0 && height() > 0;
}

QPoint TImageView::BitmapPoint(QPoint viewPoint) const
{
    const TBitmap* bitmap = model_.GetShownBitmap();
    if (bitmap == nullptr || !Scaled(*bitmap))
        return viewPoint;
    return { ShownLine(viewPoint.x(), bitmap->GetWidth(), width()), ShownLine(viewPoint.y(), bitmap->GetHeight(), height()) };
}

void TImageView::paintEvent(QPaintEvent* event)
{
    model_.AcknowledgeChange();
    if (!model_.HasPicture())
        return;
    const TBitmap* bitmap = model_.GetShownBitmap();
    const TCanvas* canvas = bitmap->GetCanvas();
    const int bitmapWidth = bitmap->GetWidth();
    const int bitmapHeight = bitmap->GetHeight();
    const int viewWidth = width();
    const int viewHeight = height();
    const bool scaled = Scaled(*bitmap);

    QRect area = event->rect() & VisibleRect();
    // At 1:1 a view larger than the bitmap has no pixels to read beyond the bitmap's edges.
    if (!scaled)
        area &= QRect(0, 0, bitmapWidth, bitmapHeight);
    if (area.isEmpty())
        return;

    // The bitmap column and row each exposed pixel shows: nearest neighbour when scaled.
    std::vector<int> columns(static_cast<std::size_t>(area.width()));
    for (int i = 0; i < area.width(); ++i) {
        const int x = area.left() + i;
        columns[static_cast<std::size_t>(i)] = scaled ? ShownLine(x, bitmapWidth, viewWidth) : x;
    }
    QImage image(area.size(), QImage::Format_RGB32);
    for (int j = 0; j < area.height(); ++j) {
        const int y = area.top() + j;
        const int row = scaled ? ShownLine(y, bitmapHeight, viewHeight) : y;
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(j));
        for (int i = 0; i < area.width(); ++i) {
            line[i] = ToQRgb(canvas->GetPixel(columns[static_cast<std::size_t>(i)], row));
        }
    }
    QPainter painter(this);
    painter.drawImage(area.topLeft(), image);
}
