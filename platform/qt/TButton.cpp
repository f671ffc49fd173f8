#include "TButton.h"

#include <QKeyEvent>

namespace {

bool IsReturnOrEnter(const QKeyEvent* event)
{
    return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

// The same key event with Space in place of Return or Enter: Qt's button goes down on the press
// and clicks on the release, as it does for Space.
QKeyEvent AsSpace(const QKeyEvent* event)
{
    return QKeyEvent(event->type(), Qt::Key_Space, event->modifiers(), QStringLiteral(" "), event->isAutoRepeat(),
        static_cast<quint16>(event->count()));
}

} // namespace

TButton::TButton(QWidget* parent)
    : QPushButton(parent)
{
    // No button of the window is a default one: Return presses the focused button, not another.
    setAutoDefault(false);
}

void TButton::keyPressEvent(QKeyEvent* event)
{
    if (!IsReturnOrEnter(event)) {
        QPushButton::keyPressEvent(event);
        return;
    }
    QKeyEvent space = AsSpace(event);
    QPushButton::keyPressEvent(&space);
    event->setAccepted(space.isAccepted());
}

void TButton::keyReleaseEvent(QKeyEvent* event)
{
    if (!IsReturnOrEnter(event)) {
        QPushButton::keyReleaseEvent(event);
        return;
    }
    QKeyEvent space = AsSpace(event);
    QPushButton::keyReleaseEvent(&space);
    event->setAccepted(space.isAccepted());
}
