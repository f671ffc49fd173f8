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

    // The program's command line, from main before Initialize. Qt takes out of it the options it
    // knows (-platform, -style, ...) as Initialize starts it, and the words left past the program's
    // name are the files to open. Where Qt runs already (a test started it), they are every word
    // past the first, at once. `argv` must last as long as the application.
    void SetCommandLine(int argc, char** argv);

    // Starts Qt unless it is running already (a test may have started it) and gives every window
    // the program's icon, the resource ":/MAINICON" when the program has one. Where Qt can reach
    // no display, prints one line saying so on standard error and ends the process with status 1.
    void Initialize();

    // The files named on the command line, each made absolute against the folder the program was
    // started in, since the window makes its own folder the current one as it shows.
    const std::vector<std::string>& GetCommandLineFiles() const noexcept { return commandLineFiles_; }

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

    // A modal error box with the message, titled with the program's name; a message too long for
    // the screen is shown shortened (BoxText), the whole of it under "Show Details...".
    void ShowException(const Exception& error);

    // The real full path of the running program.
    std::string GetExeName() const;

    QWidget* GetMainForm() const noexcept { return mainForm_; }

private:
    void Adopt(QWidget* form);
    // arguments_, made absolute, into commandLineFiles_.
    void TakeCommandLineFiles();

    // The command line's words past the program's name.
    std::vector<char*> arguments_;
    // What Qt is started with: the program's own name, then those words. Qt keeps references to
    // both for the life of the application, and takes its options out.
    std::vector<char*> qtArguments_;
    int qtArgumentCount_ = 0;
    std::vector<std::string> commandLineFiles_;
    std::unique_ptr<QApplication> ownApplication_;
    std::vector<std::unique_ptr<QWidget>> forms_;
    QWidget* mainForm_ = nullptr;
};

// The one application object; it lives until the process ends.
extern TApplication* Application;
