/*
 * A 2 ms timer finds whichever modal window is up and closes it, so code blocked in a dialog's
 * event loop returns to the test, which then reads what was recorded. Separate helpers snapshot a
 * view for comparison and compute expected colours. The last part replaces the process's malloc
 * family: a test arms one failure, runs the action, then asks whether it happened. Answers must be
 * queued before the dialog shows.
 */
#include "WindowTestSupport.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <thread>

#include <dlfcn.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QTest>

#include "TCanvas.h"
#include "TImage.h"
#include "TImageView.h"

ModalResponder::ModalResponder()
{
    connect(&timer_, &QTimer::timeout, this, &ModalResponder::Poll);
    timer_.start(2);
}

void ModalResponder::Poll()
{
    QWidget* modal = QApplication::activeModalWidget();
    // The mark makes later ticks pass over a window still up after its answer, so it can't use up
    // a second queued answer.
    if (modal == nullptr || modal->property("answeredByTest").toBool())
        return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        box->setProperty("answeredByTest", true);
        errors << box->text();
        errorTitles << box->windowTitle();
        errorFlags << box->windowFlags();
        errorDetails << box->detailedText();
        errorPlaces << box->frameGeometry();
        const QAbstractButton* ok = box->button(QMessageBox::Ok);
        // Every list gets one entry per box, so index i means the same box in all of them; a
        // missing OK button adds an empty rectangle to keep them aligned.
        errorButtons << (ok != nullptr ? QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size()) : QRect());
        errorRooms << box->screen()->availableGeometry();
        if (QApplication::overrideCursor() != nullptr)
            cursorProblems << "busy cursor over an error box";
        box->accept();
        return;
    }
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    if (dialog == nullptr)
        return;
    // The window keeps its dialog for the next open: answer it again when it shows again.
    dialog->setProperty("answeredByTest", true);
    // Connected before any answer is given, because finished follows both accept and reject.
    connect(dialog, &QDialog::finished, dialog, [dialog] { dialog->setProperty("answeredByTest", false); }, Qt::SingleShotConnection);
    ++dialogsShown;
    lastDialogFolder = dialog->directory().absolutePath();
    if (QApplication::overrideCursor() == nullptr || QApplication::overrideCursor()->shape() != Qt::ArrowCursor)
        cursorProblems << "no arrow cursor over the open dialog";
    // With no answer queued the dialog is still counted, then rejected so that its event loop
    // ends.
    if (answers_.empty()) {
        dialog->reject();
        return;
    }
    DialogAnswer answer = std::move(answers_.front());
    answers_.pop_front();
    // Runs for cancelling answers too, as it comes before that check.
    if (answer.inspect)
        answer.inspect(dialog);
    if (answer.cancel) {
        dialog->reject();
        return;
    }
    if (answer.afterChoosing)
        connect(dialog, &QDialog::accepted, this, answer.afterChoosing, Qt::SingleShotConnection);
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (edit == nullptr) {
        dialog->reject();
        return;
    }
    edit->setText(answer.path);
    // Return goes through the dialog's own checks; if it refuses the path, it stays open and
    // marked.
    QTest::keyClick(edit, Qt::Key_Return);
}

ViewState StateOf(TImage& model, int viewWidth, int viewHeight)
{
    ViewState state;
    state.viewWidth = viewWidth;
    state.viewHeight = viewHeight;
    state.hasPicture = model.HasPicture();
    if (state.hasPicture) {
        const TBitmap* bitmap = model.GetShownBitmap();
        state.width = bitmap->GetWidth();
        state.height = bitmap->GetHeight();
        state.format = bitmap->GetPixelFormat();
        state.palette = bitmap->GetPalette();
        // Read without lending the rows, so that looking leaves the canvas as it goes on.
        const std::span<const std::uint8_t> bytes = bitmap->StoredBytes();
        state.bits.assign(bytes.begin(), bytes.end());
    }
    return state;
}

ViewState StateOf(TImageView& view)
{
    return StateOf(view.Model(), view.width(), view.height());
}

TColor PatternColour(int x, int y)
{
    // For (200, 100), red is 200, green 100 and blue 400 mod 256 = 144, giving 0x9064C8. The
    // pattern repeats every 256 pixels both ways.
    return static_cast<TColor>((x & 0xFF) | ((y & 0xFF) << 8) | (((x + 2 * y) & 0xFF) << 16));
}

TColor PixelOf(TImageView& view, int x, int y)
{
    if (!view.Model().HasPicture())
        return CLR_INVALID;
    return view.Model().GetPicture()->GetBitmap()->GetCanvas()->GetPixel(x, y);
}

#if !defined(__SANITIZE_ADDRESS__)

namespace {

// 0 means disarmed, and holds before any constructor runs, so early allocations pass through.
std::atomic<std::size_t> failFrom { 0 };
std::atomic<bool> failed { false };
std::atomic<std::thread::id> failingThread;

// The C library's own blocks (a stream's buffer, a folder listing) are left alone: the calls that
// ask for them report the failure in their own way, and the block the test means comes later.
bool TheCLibrarys(const void* caller)
{
    Dl_info info;
    return ::dladdr(caller, &info) != 0 && info.dli_fname != nullptr && std::strstr(info.dli_fname, "/libc.so") != nullptr;
}

bool FailsNow(std::size_t size, const void* caller)
{
    // The cheap tests come first because every allocation passes here. The exchange disarms before
    // failing: armed at 1000, a request for 999 passes, 1000 fails, and a following 5000 succeeds.
    std::size_t from = failFrom.load();
    if (from == 0 || size < from || std::this_thread::get_id() != failingThread.load() || TheCLibrarys(caller)
        || !failFrom.compare_exchange_strong(from, 0))
        return false;
    failed = true;
    return true;
}

} // namespace

void FailNextAllocationFrom(std::size_t bytes)
{
    // Disarmed first and armed last, so no allocation meets the new threshold with the old thread.
    failFrom = 0;
    failingThread = std::this_thread::get_id();
    // Taking the failure back with 0 keeps the flag, so it can still be asked for afterwards.
    if (bytes != 0)
        failed = false;
    failFrom = bytes;
}

bool AllocationFailed()
{
    return failed;
}

// malloc, realloc and calloc in front of the C library's own, which everything else (operator new, Qt)
// ends in and which free still takes back.
extern "C" {
// Calling plain malloc from the replacements would recurse.
void* __libc_malloc(std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);

void* malloc(std::size_t size)
{
    // The return address must be taken here; inside FailsNow it would name this function, not the
    // real caller.
    if (FailsNow(size, __builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

void* realloc(void* block, std::size_t size)
{
    // The old block is untouched on failure and still belongs to the caller.
    if (FailsNow(size, __builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(block, size);
}

// The compiler may turn a malloc whose block is then cleared into calloc.
void* calloc(std::size_t count, std::size_t size)
{
    // The division keeps the product from wrapping; an overflowing request goes to the C library
    // and leaves the failure armed.
    if (size != 0 && count <= SIZE_MAX / size && FailsNow(count * size, __builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}
}

#else

void FailNextAllocationFrom(std::size_t) {}
bool AllocationFailed() { return false; }

#endif
