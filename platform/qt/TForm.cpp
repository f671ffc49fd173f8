#include "TForm.h"

#include <cctype>
#include <new>
#include <optional>
#include <utility>

#include <poll.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QDropEvent>
#include <QEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QFile>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QMimeData>
#include <QScreen>
#include <QSocketNotifier>
#include <QUrl>
#include <QWindow>

#include "ScreenPlacement.h"
#include "SysUtils.h"
#include "TApplication.h"
#include "TImageView.h"

namespace {

const char* const kOnClick = "onClick";
const char* const kOnActivate = "onActivate";
const char* const kOnShow = "onShow";
const char* const kOnDropFiles = "onDropFiles";
const char* const kEndsProgram = "endsProgram";

// The local files a drag carries; none when it carries anything else too (a web address, say).
std::vector<std::string> LocalFiles(const QMimeData* data)
{
    std::vector<std::string> names;
    if (data == nullptr || !data->hasUrls())
        return names;
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile())
            return {};
        names.push_back(QFile::encodeName(url.toLocalFile()).toStdString());
    }
    return names;
}

// Takes a drag of local files as a copy: a file manager that moved the files would delete them.
// The files taken; none when the drag is refused.
std::vector<std::string> TakeAsCopy(QDropEvent* event)
{
    std::vector<std::string> files;
    if (event->possibleActions().testFlag(Qt::CopyAction))
        files = LocalFiles(event->mimeData());
    if (files.empty()) {
        event->ignore();
        return files;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    return files;
}

// A caption as it reads, without the marks of its accelerator: "&save" is "save", "&&" one "&".
std::string CaptionText(const QString& caption)
{
    QString text;
    for (qsizetype i = 0; i < caption.size(); ++i) {
        if (caption[i] == u'&' && i + 1 < caption.size())
            ++i;
        text += caption[i];
    }
    return text.toStdString();
}

// The wait cursor while a handler runs; given back before an error box shows.
class TBusyCursor {
public:
    TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TBusyCursor() { Release(); }
    TBusyCursor(const TBusyCursor&) = delete;
    TBusyCursor& operator=(const TBusyCursor&) = delete;

    void Release()
    {
        if (active_)
            QApplication::restoreOverrideCursor();
        active_ = false;
    }

private:
    bool active_ = true;
};

bool Readable(int descriptor)
{
    pollfd watched { descriptor, POLLIN, 0 };
    return ::poll(&watched, 1, 0) > 0;
}

// While a handler waits for work in a child: drops the user's input to every window of the
// program, so that no click, key or drop starts anything else. Esc stops the work; so do the
// form's close button and a click on one of its ending buttons, which are remembered.
class TWaitInput : public QObject {
public:
    enum class TAsked : std::uint8_t { Nothing, Stop, Close, EndingButton };

    TWaitInput(QWidget* form, std::function<void()> stop)
        : form_(form)
        , stop_(std::move(stop))
    {
        QApplication::instance()->installEventFilter(this);
    }
    ~TWaitInput() override { QApplication::instance()->removeEventFilter(this); }
    TWaitInput(const TWaitInput&) = delete;
    TWaitInput& operator=(const TWaitInput&) = delete;

    TAsked Asked() const noexcept { return asked_; }
    QAbstractButton* EndingButton() const noexcept { return endingButton_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Input comes to the window system's window first, which hands it to a widget: it is
        // judged there, where a click on the ending button can be told from the others.
        if (!watched->isWidgetType() && event->type() != QEvent::Close)
            return false;
        switch (event->type()) {
        case QEvent::KeyPress:
            if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
                Ask(TAsked::Stop);
            return true;
        case QEvent::Close:
            // The close reaches the window system's window first, then the form.
            if (watched == form_ || watched == static_cast<QObject*>(form_->windowHandle())) {
                event->ignore();
                Ask(TAsked::Close);
                return true;
            }
            return false;
        case QEvent::MouseButtonRelease:
        case QEvent::Shortcut:
            // A release on the button it was pressed on makes a click; its accelerator comes as a
            // shortcut.
            if (auto* button = qobject_cast<QAbstractButton*>(watched); button != nullptr && button->window() == form_
                && button->property(kEndsProgram).toBool()
                && (event->type() == QEvent::Shortcut || button->rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint()))) {
                endingButton_ = button;
                Ask(TAsked::EndingButton);
            }
            return true;
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
        case QEvent::InputMethod:
            return true;
        default:
            return false;
        }
    }

private:
    void Ask(TAsked asked)
    {
        // A close or exit asked after Esc still counts: the user wants out.
        if (asked_ == TAsked::Nothing || asked != TAsked::Stop)
            asked_ = asked;
        stop_();
    }

    QWidget* form_;
    std::function<void()> stop_;
    TAsked asked_ = TAsked::Nothing;
    QAbstractButton* endingButton_ = nullptr;
};

} // namespace

TForm::TForm(QWidget* owner, TFormSetup setup)
    : QWidget(owner)
{
    setup(this);
    // A window of fixed size offers no maximize button: it would do nothing.
    if (minimumSize() == maximumSize())
        setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    const QVariant left = property("Left");
    const QVariant top = property("Top");
    if (left.isValid() && top.isValid())
        PlaceAt(QPoint(left.toInt(), top.toInt()));
    // The views take their size from the description before anything draws on them.
    for (TImageView* view : findChildren<TImageView*>())
        view->Loaded();
    BindEvents();
}

void TForm::PlaceAt(const QPoint& designed)
{
    // The designed place is kept wherever the window fits; on a small screen, or a large scale
    // factor, the window is moved onto the screen instead of running off it.
    QScreen* onto = QGuiApplication::screenAt(designed);
    if (onto == nullptr)
        onto = screen();
    move(onto != nullptr ? KeepOnScreen(QRect(designed, size()), onto->availableGeometry()) : designed);
}

void TForm::BindEvents()
{
    onActivate_ = property(kOnActivate).toString();
    onShow_ = property(kOnShow).toString();
    onDropFiles_ = property(kOnDropFiles).toString();
    // Drops onto the views and buttons come here too: none of them takes drops itself.
    setAcceptDrops(!onDropFiles_.isEmpty());
    for (QAbstractButton* button : findChildren<QAbstractButton*>()) {
        const QString handler = button->property(kOnClick).toString();
        if (!handler.isEmpty())
            connect(button, &QAbstractButton::clicked, this, [this, button, handler] { CallHandler(handler, button); });
    }
}

QStringList TForm::UnresolvedHandlers() const
{
    QStringList names;
    for (const QString& name : { onActivate_, onShow_, onDropFiles_ })
        if (!name.isEmpty())
            names << name;
    for (const QAbstractButton* button : findChildren<QAbstractButton*>()) {
        const QString handler = button->property(kOnClick).toString();
        if (!handler.isEmpty())
            names << handler;
    }
    QStringList unresolved;
    for (const QString& name : names) {
        if (HandlerIndex(name) < 0)
            unresolved << name;
    }
    return unresolved;
}

int TForm::HandlerIndex(const QString& name) const
{
    const QMetaObject* meta = metaObject();
    for (int i = QWidget::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() == QMetaMethod::Slot && method.parameterCount() == 1
            && QString::fromLatin1(method.name()) == name)
            return i;
    }
    return -1;
}

void TForm::CallHandler(const QString& name, QObject* sender)
{
    // Nothing else starts while a handler waits: a drop queued before it, an activation.
    if (waiting_)
        return;
    TBusyCursor busy;
    const auto show = [&](const Exception& error) {
        busy.Release();
        if (!EndAfterWait())
            Application->ShowException(error);
    };
    try {
        const int index = HandlerIndex(name);
        if (index < 0)
            throw Exception("The window has no handler named '" + name.toStdString() + "'");
        // Straight into this class's own generated dispatch, so that an error raised by the handler
        // travels through our code only and is caught here, never inside Qt.
        void* arguments[] = { nullptr, &sender };
        qt_metacall(QMetaObject::InvokeMetaMethod, index, arguments);
    } catch (const Exception& error) {
        show(error);
        return;
    } catch (const std::bad_alloc&) {
        std::optional<EOutOfMemory> error;
        try {
            error.emplace(OutOfMemoryMessage(sender));
        } catch (const std::bad_alloc&) {
            // Too little even for the message: a short one, which needs no memory of its own.
            error.emplace("Out of memory");
        }
        show(*error);
        return;
    } catch (const std::exception& error) {
        show(Exception(error.what()));
        return;
    }
    busy.Release();
    EndAfterWait();
}

TWaitForTask TForm::WaitForTask()
{
    return [this](TChildTask& task) { Wait(task); };
}

void TForm::Wait(TChildTask& task)
{
    QEventLoop loop;
    bool stopped = false;
    TWaitInput input(this, [&] {
        if (!stopped)
            task.Stop();
        stopped = true;
        loop.quit();
    });
    // Given back however the wait ends.
    struct TWaitState {
        explicit TWaitState(bool& waiting) : Waiting(waiting)
        {
            Waiting = true;
            QApplication::setOverrideCursor(Qt::WaitCursor);
        }
        ~TWaitState()
        {
            QApplication::restoreOverrideCursor();
            Waiting = false;
        }
        TWaitState(const TWaitState&) = delete;
        TWaitState& operator=(const TWaitState&) = delete;
        bool& Waiting;
    } state(waiting_);
    QSocketNotifier ended(task.Descriptor(), QSocketNotifier::Read);
    QObject::connect(&ended, &QSocketNotifier::activated, &loop, [&] {
        ended.setEnabled(false);
        loop.quit();
    });
    if (!Readable(task.Descriptor()))
        loop.exec();
    // The loop also ends when the application quits: the work is not left running.
    if (!stopped && !Readable(task.Descriptor()))
        task.Stop();
    switch (input.Asked()) {
    case TWaitInput::TAsked::Close:
        afterWait_ = TAfterWait::Close;
        break;
    case TWaitInput::TAsked::EndingButton:
        afterWait_ = TAfterWait::RunEndingHandler;
        endingButton_ = input.EndingButton();
        break;
    default:
        break;
    }
}

bool TForm::EndAfterWait()
{
    const TAfterWait after = std::exchange(afterWait_, TAfterWait::Nothing);
    QAbstractButton* const button = std::exchange(endingButton_, nullptr);
    if (after == TAfterWait::Close)
        close();
    else if (after == TAfterWait::RunEndingHandler)
        CallHandler(button->property(kOnClick).toString(), button);
    return after != TAfterWait::Nothing;
}

std::string TForm::OutOfMemoryReason(const TObject*) const
{
    return "there is not enough memory";
}

// "Cannot run 'b/w': there is not enough memory for a 300x280 picture", as the CLI names its words;
// a step that no button started gets the reason alone.
std::string TForm::OutOfMemoryMessage(const QObject* sender) const
{
    std::string reason = OutOfMemoryReason(sender);
    const auto* button = qobject_cast<const QAbstractButton*>(sender);
    if (button == nullptr) {
        if (!reason.empty())
            reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
        return reason;
    }
    return "Cannot run '" + PrintableFileName(CaptionText(button->text())) + "': " + reason;
}

void TForm::dragEnterEvent(QDragEnterEvent* event)
{
    TakeAsCopy(event);
}

void TForm::dragMoveEvent(QDragMoveEvent* event)
{
    TakeAsCopy(event);
}

void TForm::dropEvent(QDropEvent* event)
{
    std::vector<std::string> files = TakeAsCopy(event);
    if (files.empty())
        return;
    droppedFiles_ = std::move(files);
    // After the drop has ended: the program the files came from waits for its end, and should not
    // wait for an error box.
    QMetaObject::invokeMethod(this, [this] { CallHandler(onDropFiles_, this); }, Qt::QueuedConnection);
}

bool TForm::event(QEvent* event)
{
    const bool handled = QWidget::event(event);
    // The first show counts as an activation even where the window system activates nothing
    // (offscreen, say); every later activation calls the handler again.
    if (event->type() == QEvent::Show && !shownOnce_) {
        shownOnce_ = true;
        if (!onActivate_.isEmpty())
            CallHandler(onActivate_, this);
        if (!onShow_.isEmpty())
            QMetaObject::invokeMethod(this, [this] { CallHandler(onShow_, this); }, Qt::QueuedConnection);
    } else if (event->type() == QEvent::WindowActivate && !onActivate_.isEmpty()) {
        CallHandler(onActivate_, this);
    }
    return handled;
}
