#include "PixelInspector.h"

#include <QEvent>
#include <QFrame>
#include <QMouseEvent>
#include <QToolTip>

#include "PixelReport.h"
#include "TImageView.h"

PixelInspector::PixelInspector(TImageView* source, TImageView* result, QObject* parent)
    : QObject(parent)
    , source_(source)
    , result_(result)
{
    for (TImageView* view : { source, result }) {
        for (QWidget* pane : { static_cast<QWidget*>(view), view->parentWidget() }) {
            if (pane == nullptr)
                continue;
            // Moves without a button pressed reach a widget only where it tracks the mouse.
            pane->setMouseTracking(true);
            pane->installEventFilter(this);
        }
    }
}

QString PixelInspector::TextAt(const QWidget* pane, QPoint point) const
{
    const TImageView* view = pane == source_ || pane == source_->parentWidget() ? source_ : result_;
    if (pane != view) {
        // On the frame, around or beside a view smaller than it: inside the bevel only.
        const auto* frame = qobject_cast<const QFrame*>(pane);
        if (frame != nullptr && !frame->contentsRect().contains(point))
            return {};
        point -= view->pos();
    } else if (!view->VisibleRect().contains(point)) {
        return {};
    }
    if (!source_->Model().HasPicture() && !result_->Model().HasPicture())
        return {};
    const QPoint pixel = view->BitmapPoint(point);
    return QString::fromStdString(PixelReport(pixel.x(), pixel.y(), source_->Model(), result_->Model()));
}

bool PixelInspector::eventFilter(QObject* watched, QEvent* event)
{
    auto* pane = static_cast<QWidget*>(watched);
    if (event->type() == QEvent::MouseMove) {
        const auto* move = static_cast<QMouseEvent*>(event);
        const QString text = TextAt(pane, move->position().toPoint());
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(move->globalPosition().toPoint(), text, pane);
        // Handled: a view would pass the move on to its frame, which would show the same again.
        return true;
    }
    if (event->type() == QEvent::Leave && pane != source_ && pane != result_) {
        // Off a frame is off the pane; off a view is onto its frame, which the next move handles.
        QToolTip::hideText();
    }
    return false;
}
