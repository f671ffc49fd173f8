#pragma once

#include <string>

#include <QWidget>

// The open-picture dialog as a component of a window: it takes no room and is never shown
// itself; Execute shows a modal file dialog over the window.
class TOpenPictureDialog : public QWidget {
    Q_OBJECT

public:
    explicit TOpenPictureDialog(QWidget* parent = nullptr);

    // The folder the dialog shows first.
    void SetInitialDir(const std::string& folder) { initialDir_ = folder; }
    const std::string& GetInitialDir() const noexcept { return initialDir_; }

    // Shows the dialog modally; true when a file was chosen, false when cancelled.
    bool Execute();
    // The full name of the file chosen last.
    const std::string& GetFileName() const noexcept { return fileName_; }

private:
    std::string initialDir_;
    std::string fileName_;
};
