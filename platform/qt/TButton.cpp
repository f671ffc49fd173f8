#include "TButton.h"

#include <QKeyEvent>

namespace {

bool IsReturnOrEnter(const QKeyEvent* event)
{
    return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

// Hands `event` to `handle`, with Return and Enter made Space: Qt's button goes down on the press
// and clicks on the release, as it does for Space.
template <typename THandle>
void HandleAsSpace(QKeyEvent* event, THandle handle)
{
    if (!IsReturnOrEnter(event)) {
        handle(event);
        return;
    }
    QKeyEvent space(event->type(), Qt::Key_Space, event->modifiers(), QStringLiteral(" "), event->isAutoRepeat(),
        static_cast<quint16>(event->count()));
    handle(&space);
    event->setAccepted(space.isAccepted());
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
    HandleAsSpace(event, [this](QKeyEvent* key) { QPushButton::keyPressEvent(key); });
}

void TButton::keyReleaseEvent(QKeyEvent* event)
{
    HandleAsSpace(event, [this](QKeyEvent* key) { QPushButton::keyReleaseEvent(key); });
}
