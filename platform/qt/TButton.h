#pragma once

#include <QPushButton>

class QKeyEvent;

// A push button. A "&" in its caption marks the accelerator, shown underlined and pressed with
// Alt; Qt's own button does both. Space, Return and Enter press the focused button alike.
class TButton : public QPushButton {
    Q_OBJECT

public:
    explicit TButton(QWidget* parent = nullptr);

    void SetEnabled(bool enabled) { setEnabled(enabled); }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
};
