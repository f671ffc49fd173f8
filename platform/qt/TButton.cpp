#include "TButton.h"

TButton::TButton(QWidget* parent)
    : QPushButton(parent)
{
    // Space presses the focused button, Return does not: no button of the window is a default one.
    setAutoDefault(false);
}
