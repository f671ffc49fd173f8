/*
 * Answers modal windows from inside their own event loops and captures what a view shows as plain
 * values to compare. A test queues its answers first and then triggers the handler; the timer
 * keeps firing while the handler is blocked, and each poll looks at the one active modal window. A
 * dynamic property on that window marks it as dealt with, and the public lists and counters keep
 * what was seen until the test reads them.
 */
#include "WindowTestSupport.h"

#include <QApplication>
#include <QCursor>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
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
    // Polls come about every 2 ms, so a window that is still closing is met again; without the
    // mark it would be recorded twice and use up a second answer.
    if (modal == nullptr || modal->property("answeredByTest").toBool())
        return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        box->setProperty("answeredByTest", true);
        errors << box->text();
        errorTitles << box->windowTitle();
        errorFlags << box->windowFlags();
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
    connect(dialog, &QDialog::finished, dialog, [dialog] { dialog->setProperty("answeredByTest", false); }, Qt::SingleShotConnection);
    ++dialogsShown;
    lastDialogFolder = dialog->directory().absolutePath();
    if (QApplication::overrideCursor() == nullptr || QApplication::overrideCursor()->shape() != Qt::ArrowCursor)
        cursorProblems << "no arrow cursor over the open dialog";
    // A dialog nobody queued an answer for is cancelled, since otherwise its event loop would
    // block the test.
    if (answers_.empty()) {
        dialog->reject();
        return;
    }
    DialogAnswer answer = std::move(answers_.front());
    answers_.pop_front();
    if (answer.inspect)
        answer.inspect(dialog);
    if (answer.cancel) {
        dialog->reject();
        return;
    }
    if (answer.afterChoosing)
        connect(dialog, &QDialog::accepted, this, answer.afterChoosing, Qt::SingleShotConnection);
    // Qt's own widget dialog gives its name field this object name; with no such field there is
    // nowhere to type, so the dialog is cancelled.
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (edit == nullptr) {
        dialog->reject();
        return;
    }
    edit->setText(answer.path);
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
        // The bits are copied, so a later change to the picture leaves a state taken earlier as it
        // was.
        state.bits.assign(bitmap->GetBits(), bitmap->GetBits() + bitmap->GetBitsSize());
    }
    return state;
}

ViewState StateOf(TImageView& view)
{
    return StateOf(view.Model(), view.width(), view.height());
}

TColor PatternColour(int x, int y)
{
    // Pixel (200, 100) gets red 200, green 100 and blue 400 mod 256 = 144.
    return static_cast<TColor>((x & 0xFF) | ((y & 0xFF) << 8) | (((x + 2 * y) & 0xFF) << 16));
}

TColor PixelOf(TImageView& view, int x, int y)
{
    if (!view.Model().HasPicture())
        return CLR_INVALID;
    return view.Model().GetPicture()->GetBitmap()->GetCanvas()->GetPixel(x, y);
}
