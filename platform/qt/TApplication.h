#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QWidget>

#include "Exception.h"

class QApplication;

// The application object: brings up Qt, owns the windows, runs the message loop and shows errors.
class TApplication {
public:
    TApplication();
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    // Starts Qt unless it is running already (a test may have started it) and gives every window
    // the program's icon, the resource ":/MAINICON" when the program has one. Where Qt can reach
    // no display, prints one line saying so on standard error and ends the process with status 1.
    void Initialize();

    // Creates a window of class TFormClass, owned by the application, and stores it in
    // *reference. The first window created is the main window.
    template <class TFormClass>
    void CreateForm(TFormClass** reference)
    {
        auto* form = new TFormClass(nullptr);
        *reference = form;
        Adopt(form);
    }

    // Shows the main window and runs the message loop until it closes.
    void Run();

    // A modal error box with the message, titled with the program's name.
    void ShowException(const Exception& error);

    // The real full path of the running program.
    std::string GetExeName() const;

    QWidget* GetMainForm() const noexcept { return mainForm_; }

private:
    void Adopt(QWidget* form);

    std::unique_ptr<QApplication> ownApplication_;
    std::vector<std::unique_ptr<QWidget>> forms_;
    QWidget* mainForm_ = nullptr;
};

// The one application object; it lives until the process ends.
extern TApplication* Application;
