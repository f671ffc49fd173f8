#pragma once

#include <QPushButton>

// A push button. A "&" in its caption marks the accelerator, shown underlined and pressed with
// Alt; Qt's own button does both.
class TButton : public QPushButton {
    Q_OBJECT

public:
    explicit TButton(QWidget* parent = nullptr);

    void SetEnabled(bool enabled) { setEnabled(enabled); }
};
