#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <QList>
#include <QObject>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "TColor.h"
#include "TPixelFormat.h"

class QFileDialog;
class TImage;
class TImageView;

// What the open dialog is told when it shows: a path to type in and choose, or cancel.
struct DialogAnswer {
    QString path;
    bool cancel = false;
    // Runs once the dialog has accepted the path, before the window reads the file.
    std::function<void()> afterChoosing;
    // Runs when the dialog shows, before it is answered.
    std::function<void(QFileDialog*)> inspect;

    static DialogAnswer Choose(QString path, std::function<void()> afterChoosing = {})
    {
        DialogAnswer answer;
        answer.path = std::move(path);
        answer.afterChoosing = std::move(afterChoosing);
        return answer;
    }
    static DialogAnswer Cancel()
    {
        DialogAnswer answer;
        answer.cancel = true;
        return answer;
    }
};

// Answers the modal windows that a handler opens, from inside their own event loops: the open
// dialog from a queue of answers, error boxes by recording their text and accepting them.
class ModalResponder : public QObject {
    Q_OBJECT

public:
    ModalResponder();

    void Answer(DialogAnswer answer) { answers_.push_back(std::move(answer)); }

    QStringList errors;          // the text of every error box, in order
    QStringList errorTitles;
    QList<Qt::WindowFlags> errorFlags;
    QStringList errorDetails;    // what "Show Details..." holds, empty where the box offers none
    QList<QRect> errorPlaces;    // each box's frame and its OK button, on the screen
    QList<QRect> errorButtons;
    QList<QRect> errorRooms;     // the free area of the screen each box showed on
    int dialogsShown = 0;
    QString lastDialogFolder;    // the folder the last open dialog showed first
    QStringList cursorProblems;  // what was wrong with the cursor while a modal window showed

private:
    void Poll();

    QTimer timer_;
    std::deque<DialogAnswer> answers_;
};

// Everything a view shows, to compare before and after.
struct ViewState {
    bool hasPicture = false;
    int viewWidth = 0, viewHeight = 0;
    int width = 0, height = 0;
    TPixelFormat format = TPixelFormat::Bits24;
    std::vector<TColor> palette;
    std::vector<std::uint8_t> bits;

    friend bool operator==(const ViewState&, const ViewState&) = default;
};

ViewState StateOf(TImageView& view);
ViewState StateOf(TImage& model, int viewWidth, int viewHeight);

// The colour of pixel (x, y) of the test pictures: red x, green y, blue x + 2y, each mod 256.
TColor PatternColour(int x, int y);

// The pixel of a view's bitmap, or CLR_INVALID when it holds no picture.
TColor PixelOf(TImageView& view, int x, int y);

// Makes the next allocation of at least `bytes` on this thread fail, once, as when memory runs out
// (malloc gives null, operator new raises std::bad_alloc): the program finds no memory where it
// asks for a block of that size, while the small ones around it (Qt's events, the error box) are
// still had. 0 takes it back. Other threads (the file dialog has some) are left alone. Not under
// AddressSanitizer, whose allocator is its own (kCanFailAllocations).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kCanFailAllocations = false;
#else
inline constexpr bool kCanFailAllocations = true;
#endif
void FailNextAllocationFrom(std::size_t bytes);
// Whether the failure set up last has happened.
bool AllocationFailed();
