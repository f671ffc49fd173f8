#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>
#include <QWidget>

class QAbstractButton;

#include "ChildTask.h"
#include "Exception.h"

// What the handlers receive as their sender.
using TObject = QObject;

// Builds a window's components from its Designer form description.
using TFormSetup = void (*)(QWidget* form);

template <class TUiForm>
void SetupFromDescription(QWidget* form)
{
    TUiForm description;
    description.setupUi(form);
}

// A window built from a Designer form description.
//
// The description binds events to handlers by name, as dynamic properties: onClick="ButtonOpenClick"
// on a button, onActivate="FormActivate" on the window, onShow="FormShow" on the window for once
// the window has first shown (after the event that showed it, so that a box it raises shows over
// the window), and onDropFiles="FormDropFiles" on the
// window for local files dropped anywhere onto it (the handler finds their names in
// DroppedFiles()); its integer properties Left and Top place
// the window, moved onto its screen where it would not fit there. A window whose minimum and
// maximum sizes are equal has no maximize button. A handler is a slot taking the sender
// (TObject*), looked up by name when the event comes. Every handler call runs under a busy cursor,
// and an error it raises is shown by the application; the loop goes on.
//
// A handler that hands work to a child process waits for it with WaitForTask(): the window goes on
// painting, while clicks, keys and drops start nothing else; Esc stops the work. The window's
// close button stops it too, and the window then closes with no box about the stopped work; so
// does a click on a button marked endsProgram="true" in the description (exit), whose handler then
// runs.
class TForm : public QWidget {
    Q_OBJECT

public:
    TForm(QWidget* owner, TFormSetup setup);

    // The names bound in the form description that this window has no handler for.
    QStringList UnresolvedHandlers() const;

    // How this window's handlers wait for work in a child: a nested event loop until the task's
    // descriptor is readable, or until the task has been stopped (Esc, close, exit).
    TWaitForTask WaitForTask();

    // Whether a handler is waiting for a task.
    bool Waiting() const noexcept { return waiting_; }

protected:
    // The component the form description created under `name`; raises an Exception when there is
    // none of that kind.
    template <class TComponent>
    TComponent* Component(const char* name) const
    {
        auto* component = findChild<TComponent*>(QString::fromLatin1(name));
        if (component == nullptr)
            throw Exception(std::string("The window's form description has no ") + TComponent::staticMetaObject.className()
                + " named '" + name + "'");
        return component;
    }

    bool event(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

    // The files of the last drop, full names as the file system spells them.
    const std::vector<std::string>& DroppedFiles() const noexcept { return droppedFiles_; }

    // Why the handler started by `sender` found no memory, the end of its message "Cannot run
    // 'b/w': ..." (the button by its caption): "there is not enough memory", unless the window
    // knows what the step needed it for.
    virtual std::string OutOfMemoryReason(const TObject* sender) const;

private:
    void PlaceAt(const QPoint& designed);
    void BindEvents();
    int HandlerIndex(const QString& name) const;
    void CallHandler(const QString& name, QObject* sender);
    void Wait(TChildTask& task);
    // What the user asked for while the window waited, done once the handler has ended.
    enum class TAfterWait : std::uint8_t { Nothing, Close, RunEndingHandler };
    // Does it; whether there was anything to do (then the handler's error, if any, is not shown).
    bool EndAfterWait();
    std::string OutOfMemoryMessage(const QObject* sender) const;

    QString onActivate_;
    QString onShow_;
    QString onDropFiles_;
    std::vector<std::string> droppedFiles_;
    bool shownOnce_ = false;
    bool waiting_ = false;
    TAfterWait afterWait_ = TAfterWait::Nothing;
    QAbstractButton* endingButton_ = nullptr;
};
