#include "TForm.h"

#include <cctype>
#include <new>
#include <optional>
#include <utility>

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QDropEvent>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QMimeData>
#include <QScreen>
#include <QUrl>

#include "ScreenPlacement.h"
#include "SysUtils.h"
#include "TApplication.h"
#include "TImageView.h"

namespace {

const char* const kOnClick = "onClick";
const char* const kOnActivate = "onActivate";
const char* const kOnDropFiles = "onDropFiles";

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
    for (const QString& name : { onActivate_, onDropFiles_ })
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
    TBusyCursor busy;
    try {
        const int index = HandlerIndex(name);
        if (index < 0)
            throw Exception("The window has no handler named '" + name.toStdString() + "'");
        // Straight into this class's own generated dispatch, so that an error raised by the handler
        // travels through our code only and is caught here, never inside Qt.
        void* arguments[] = { nullptr, &sender };
        qt_metacall(QMetaObject::InvokeMetaMethod, index, arguments);
    } catch (const Exception& error) {
        busy.Release();
        Application->ShowException(error);
    } catch (const std::bad_alloc&) {
        busy.Release();
        std::optional<EOutOfMemory> error;
        try {
            error.emplace(OutOfMemoryMessage(sender));
        } catch (const std::bad_alloc&) {
            // Too little even for the message: a short one, which needs no memory of its own.
            error.emplace("Out of memory");
        }
        Application->ShowException(*error);
    } catch (const std::exception& error) {
        busy.Release();
        Application->ShowException(Exception(error.what()));
    }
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
    } else if (event->type() == QEvent::WindowActivate && !onActivate_.isEmpty()) {
        CallHandler(onActivate_, this);
    }
    return handled;
}
