// Drives the real main window offscreen: layout, keyboard, opening, effects, saving, errors, exit.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QListView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QCompleter>
#include <QAbstractItemView>
#include <QProcess>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QToolTip>
#include <QTreeView>
#include <QUrl>
#include <QWindow>

#include "GreyConversion.h"
#include "OpenPicture.h"
#include "PurpleEffect.h"
#include "BoxText.h"
#include "ScreenPlacement.h"
#include "SysUtils.h"
#include "TApplication.h"
#include "TButton.h"
#include "TCanvas.h"
#include "ToQRgb.h"
#include "Unit1.h"
#include "WinMain.h"
#include "WindowTestSupport.h"

namespace fs = std::filesystem;

namespace {

const TDateTime kMorning { 2016, 12, 10, 9, 5, 3 };

// The folders where a program keeps its settings, caches and data: main() points them at empty
// folders of its own, so no test reads or writes the settings of whoever runs it.
const char* const kUserFolders[] = { "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME" };

// Ends in a slash: the tests append "images256" straight to it, and compare it with the working
// directory plus a slash.
std::string ProgramFolder()
{
    return ExtractFilePath(Application->GetExeName());
}

// Counts the paint events of the widgets it is installed on.
struct PaintCounter : QObject {
    // One total for all the widgets watched, so a test that expects no paint at all can install a
    // single counter on several panes.
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        // False passes the event on. True would swallow the paint, and the widget being watched
        // would stay undrawn.
        return false;
    }
};


// Work in a child that only sleeps, then says it is done: a task for the window's wait that
// nothing but time or Stop ends.
class TSleepingChild : public TChildTask {
public:
    explicit TSleepingChild(int milliseconds)
    {
        int ends[2];
        if (::pipe(ends) != 0)
            qFatal("no pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ends[0]);
            const timespec pause { milliseconds / 1000, (milliseconds % 1000) * 1000000L };
            ::nanosleep(&pause, nullptr);
            const char done = 1;
            (void)!::write(ends[1], &done, 1);
            ::_exit(0);
        }
        ::close(ends[1]);
        descriptor_ = ends[0];
    }
    ~TSleepingChild() override
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(descriptor_);
    }
    TSleepingChild(const TSleepingChild&) = delete;
    TSleepingChild& operator=(const TSleepingChild&) = delete;

    int Descriptor() const noexcept override { return descriptor_; }
    void Stop() noexcept override
    {
        ++Stops;
        ::kill(pid_, SIGKILL);
    }

    int Stops = 0;

private:
    pid_t pid_ = -1;
    int descriptor_ = -1;
};

// A form of a few buttons whose "work" waits for a child as the effects' handlers do, then says
// it was stopped, as their work does; "other" counts its clicks, "end" is marked as the button
// that ends the program.
class WaitingForm : public TForm {
    Q_OBJECT

public:
    WaitingForm()
        : TForm(nullptr, &Describe)
        , Work(Component<TButton>("Work"))
        , Other(Component<TButton>("Other"))
        , End(Component<TButton>("End"))
    {
    }

    TButton* Work;
    TButton* Other;
    TButton* End;
    std::function<TChildTask*()> StartWork;
    // What the form saw while it waited, sampled by a timer.
    std::function<void()> WhileWaiting;
    int OtherClicks = 0;
    int EndClicks = 0;
    int Drops = 0;
    int Stops = 0;

public slots:
    void WorkClick(TObject*)
    {
        TChildTask* task = StartWork();
        WaitForTask()(*task);
        if (auto* child = dynamic_cast<TSleepingChild*>(task); child != nullptr && child->Stops > 0) {
            ++Stops;
            throw Exception("Cannot run 'work': it was stopped");
        }
    }
    void OtherClick(TObject*) { ++OtherClicks; }
    void EndClick(TObject*) { ++EndClicks; }
    void DropFiles(TObject*) { ++Drops; }

private:
    static void Describe(QWidget* form)
    {
        form->setProperty("onDropFiles", QStringLiteral("DropFiles"));
        form->resize(300, 100);
        const struct {
            const char* name;
            const char* caption;
            int x;
        } buttons[] = { { "Work", "&work", 0 }, { "Other", "&other", 100 }, { "End", "e&nd", 200 } };
        for (const auto& button : buttons) {
            auto* made = new TButton(form);
            made->setObjectName(QString::fromLatin1(button.name));
            made->setText(QString::fromLatin1(button.caption));
            made->setGeometry(button.x, 0, 90, 25);
            made->setProperty("onClick", QString::fromLatin1(button.name) + "Click");
        }
        form->findChild<TButton*>(QStringLiteral("End"))->setProperty("endsProgram", true);
    }
};

} // namespace

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test finds these three by name: the first runs once before the tests, the other two
    // around each test, or around each row where a test has rows.
    void initTestCase();
    void init();
    void cleanup();

    void startState();
    void windowGoesOntoItsScreen_data();
    void windowGoesOntoItsScreen();
    void tabOrderAndAccelerators();
    void returnAndEnterPressTheFocusedButton();
    void openFramesACopy_data();
    void openFramesACopy();
    void cancelChangesNothing();
    void dialogOffersBitmapsWithAPreview();
    void dialogShowsEveryColumnWhole_data();
    void dialogShowsEveryColumnWhole();
    void dialogKeepsNoSettings();
    void typedFolderClosesTheCompletion();
    void failedOpenChangesNothing_data();
    void failedOpenChangesNothing();
    void blackAndWhite();
    void purpleBrightensTheSourceInPlace();
    void freeButtonsRunTheModuleBesideTheProgram();
    void viewScalesOnlyWhenStretched();
    void repaintWithoutMemoryComesBackLater();
    void oneRepaintPerHandler();
    void inspectorNamesThePixelInBothPanes_data();
    void inspectorNamesThePixelInBothPanes();
    void hoverRepaintsNoPaneAndTheTipFollows();
    void dropOpensAsTheOpenButtonDoes_data();
    void dropOpensAsTheOpenButtonDoes();
    void dropRefusesAllButOnePictureFile_data();
    void dropRefusesAllButOnePictureFile();
    void commandLineFileOpensOnceTheWindowShows_data();
    void commandLineFileOpensOnceTheWindowShows();
    void boxTextKeepsStartAndEnd_data();
    void boxTextKeepsStartAndEnd();
    void errorBoxFitsTheScreen_data();
    void errorBoxFitsTheScreen();
    void saveSnapshot();
    void saveRefusesBadNames_data();
    void saveRefusesBadNames();
    void stepsWithoutMemoryNameThemselves_data();
    void stepsWithoutMemoryNameThemselves();
    void dropWithoutMemorySaysSoInASentence();
    void exitAndClose_data();
    void exitAndClose();
    void waitPaintsUnderABusyCursorUntilTheWorkEnds();
    void waitStartsNothingElse_data();
    void waitStartsNothingElse();
    void escapeCloseAndEndStopTheWork_data();
    void escapeCloseAndEndStopTheWork();
    void randomClicks();

private:
    // These files are made once for the whole run. A test that removes a file or turns it into a
    // folder does so to a copy in a scratch folder of its own.
    QString Fixture(const char* name) const { return pictures_.filePath(QString::fromLatin1(name)); }
    void Open(const QString& path, std::function<void()> afterChoosing = {});
    void Click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
    void ShowAndActivate();
    Qt::DropAction Drop(QWidget* over, const QList<QUrl>& urls, Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction);

    QTemporaryDir pictures_;
    // New for each test, so a listing of it shows just what that test saved.
    std::unique_ptr<QTemporaryDir> saves_;
    std::unique_ptr<TForm1> form_;
    // New for each test too: the counts of dialogs and the lists of errors start empty, and the
    // tests compare them with plain totals.
    std::unique_ptr<ModalResponder> responder_;
};

// Makes the pictures with PIL, so /usr/bin/python3 must have it; if a check here fails, Qt Test
// runs none of the tests. The pattern puts x in red, y in green and x + 2y in blue, each modulo
// 256, so most expected colours can be computed from the position. damaged.bmp is the first 1000
// bytes of square.bmp, whose pixels alone take 256 * 256 * 3 = 196608 bytes: the headers are whole
// and the pixels run out.
void WindowTest::initTestCase()
{
    QVERIFY(pictures_.isValid());
    // Test pictures from an independent encoder: the same pattern at three sizes, in a few formats,
    // and a file of another format.
    const char* script = R"(
import os, sys
from PIL import Image
folder = sys.argv[1]
def pattern(w, h):
    im = Image.new('RGB', (w, h))
    im.putdata([(x & 255, y & 255, (x + 2 * y) & 255) for y in range(h) for x in range(w)])
    return im
pattern(256, 256).save(os.path.join(folder, 'square.bmp'))
pattern(300, 280).save(os.path.join(folder, 'large.bmp'))
pattern(100, 80).save(os.path.join(folder, 'small.bmp'))
pattern(64, 48).save(os.path.join(folder, 'picture.png'))
pattern(200, 150).convert('P', palette=Image.ADAPTIVE, colors=256).save(os.path.join(folder, 'palette8.bmp'))
pattern(120, 90).convert('1').save(os.path.join(folder, 'mono.bmp'))
pattern(90, 60).convert('L').save(os.path.join(folder, 'grey8.bmp'))
# 16 by 16, entry (x + y) % 16: black, white, then red 16i, green 255 - 16i, blue 7.
indexed = Image.new('P', (16, 16))
indexed.putpalette([0, 0, 0, 255, 255, 255] + [c for i in range(2, 16) for c in (16 * i, 255 - 16 * i, 7)])
indexed.putdata([(x + y) % 16 for y in range(16) for x in range(16)])
indexed.save(os.path.join(folder, 'indexed.bmp'))
data = open(os.path.join(folder, 'square.bmp'), 'rb').read()
open(os.path.join(folder, 'damaged.bmp'), 'wb').write(data[:1000])
)";
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), { QStringLiteral("-c"), QString::fromLatin1(script), pictures_.path() });
    // Also false when the interpreter could not be started, so the exit code below is read only
    // from a process that ran and ended.
    QVERIFY(python.waitForFinished(60000));
    QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
}

// Replaces the clock and the save folder before any test can press save, so file names come from
// kMorning and the files land in saves_. A test that needs another time or text sets
// SnapshotSource again itself.
void WindowTest::init()
{
    saves_ = std::make_unique<QTemporaryDir>();
    responder_ = std::make_unique<ModalResponder>();
    form_ = std::make_unique<TForm1>(nullptr);
    form_->SnapshotSource.ReadClock = [] { return kMorning; };
    const std::string folder = QFile::encodeName(saves_->path()).toStdString() + "/";
    // Captured by copy: the form keeps this function long after init() and its local string are
    // gone.
    form_->SnapshotSource.Folder = [folder] { return folder; };
    form_->show();
    // Clicks and paint counts mean something only once the window system has shown the window.
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
}

void WindowTest::cleanup()
{
    QCOMPARE(responder_->cursorProblems, QStringList());
    QVERIFY(QApplication::overrideCursor() == nullptr);
    form_.reset();
    responder_.reset();
    saves_.reset();
    Application->SetCommandLine(0, nullptr);
}

// Opens a file as a user does, through the button and the dialog. The answer has to be queued
// before the click, because the dialog is shown and answered within it: the tests read the views
// and the errors straight after this returns. `afterChoosing` runs between the choice and the
// reading of the file, which lets a test make the file vanish in that gap.
void WindowTest::Open(const QString& path, std::function<void()> afterChoosing)
{
    responder_->Answer(DialogAnswer::Choose(path, std::move(afterChoosing)));
    Click(form_->ButtonOpen);
}

// Drags `urls` over the middle of `over` and drops them there, as a file manager does through the
// window system; gives what the window took the drop as, or IgnoreAction where it refused it.
Qt::DropAction WindowTest::Drop(QWidget* over, const QList<QUrl>& urls, Qt::DropActions offered)
{
    QMimeData data;
    data.setUrls(urls);
    // The events go to the native window and not to `over`, so that Qt finds the widget under the
    // point by itself, as it does in a real drag.
    QWindow* window = form_->windowHandle();
    // In the form's coordinates. For Button3, at (280, 104) and 113 by 25, the centre is (56, 12)
    // and the point (336, 116).
    const QPoint point = over->mapTo(form_.get(), over->rect().center());
    QDragEnterEvent enter(point, offered, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    QDragMoveEvent move(point, offered, &data, Qt::LeftButton, Qt::NoModifier);
    // A refused enter gets no move, as a widget that refused a drag is not told of its movement.
    if (enter.isAccepted())
        QApplication::sendEvent(window, &move);
    // The enter is tested first, since the move's own flag says nothing when it was not sent. The
    // leave then ends the drag inside Qt, so the next Drop() starts afresh.
    if (!enter.isAccepted() || !move.isAccepted()) {
        QDragLeaveEvent leave;
        QApplication::sendEvent(window, &leave);
        return Qt::IgnoreAction;
    }
    QDropEvent drop(point, offered, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &drop);
    // An accepted drop can still carry another action than the one proposed, so the action is read
    // from the event after the window has handled it.
    return drop.isAccepted() ? drop.dropAction() : Qt::IgnoreAction;
}

// Keyboard focus and shortcuts need an active window, so this comes before each walk or Alt key,
// and again after a dialog has taken the activation. A QVERIFY that fails in a helper leaves only
// the helper: the calling test goes on, but counts as failed.
void WindowTest::ShowAndActivate()
{
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
}

void WindowTest::startState()
{
    TForm1& form = *form_;
    QCOMPARE(form.windowTitle(), QStringLiteral("Piaskownica przetwarzania obrazu"));
    QCOMPARE(form.size(), QSize(674, 273));
    // Equal minimum and maximum sizes are what fixes the size of the window.
    QCOMPARE(form.minimumSize(), form.maximumSize());
    QCOMPARE(form.pos(), QPoint(194, 167));
    QCOMPARE(form.UnresolvedHandlers(), QStringList());
    // The window cannot change size: its frame offers minimize and close, not maximize.
    QVERIFY(!form.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(form.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(form.windowFlags().testFlag(Qt::WindowCloseButtonHint));

    struct Control {
        QWidget* widget;
        QRect geometry;
        const char* caption;
        const char* handler;
    };
    // Positions are within the parent, so both images stand at (1, 1) in their panels. A panel is
    // 258 wide: 256 of view and one pixel of frame on each side. The right panel ends at 408 + 258
    // = 666, which leaves 8 of the 674 pixels, the same margin as on the left.
    const Control controls[] = {
        { form.Panel1, { 8, 8, 258, 258 }, nullptr, nullptr },
        { form.Panel2, { 408, 8, 258, 258 }, nullptr, nullptr },
        { form.Image1, { 1, 1, 256, 256 }, nullptr, nullptr },
        { form.Image2, { 1, 1, 256, 256 }, nullptr, nullptr },
        { form.ButtonOpen, { 280, 8, 113, 25 }, "&open", "ButtonOpenClick" },
        { form.Button1, { 280, 40, 113, 25 }, "b/w", "Button1Click" },
        { form.Button2, { 280, 72, 113, 25 }, "purple", "Button2Click" },
        { form.Button3, { 280, 104, 113, 25 }, "3", "Button3Click" },
        { form.Button4, { 280, 136, 113, 25 }, "4", "Button4Click" },
        { form.Button5, { 280, 168, 113, 25 }, "5", "Button5Click" },
        { form.ButtonSave, { 280, 200, 113, 25 }, "&save", "ButtonSaveClick" },
        { form.ButtonExit, { 280, 240, 113, 25 }, "e&xit", "ButtonExitClick" },
    };
    for (const Control& control : controls) {
        QCOMPARE(control.widget->geometry(), control.geometry);
        QVERIFY(control.widget->isVisible());
        if (auto* button = qobject_cast<QAbstractButton*>(control.widget)) {
            QCOMPARE(button->text(), QString::fromLatin1(control.caption));
            QCOMPARE(button->property("onClick").toString(), QString::fromLatin1(control.handler ? control.handler : ""));
            // Only save starts disabled, since nothing has been opened that could be saved.
            QCOMPARE(button->isEnabled(), button != form.ButtonSave);
        }
    }
    QVERIFY(!form.OpenPictureDialog1->isVisible());
    QCOMPARE(form.Image1->Model().GetAutoSize(), true);
    QCOMPARE(form.Image2->Model().GetStretch(), true);

    // Both views blank: no picture, and the panels show nothing but their own background.
    QVERIFY(!form.Image1->Model().HasPicture());
    QVERIFY(!form.Image2->Model().HasPicture());
    for (QWidget* panel : { static_cast<QWidget*>(form.Panel1), static_cast<QWidget*>(form.Panel2) }) {
        // The copy cuts off the one-pixel frame. What is left must be of a single colour, sampled
        // at each fifth pixel: 52 by 52 points.
        const QImage inside = panel->grab().toImage().copy(1, 1, 256, 256);
        const QRgb background = inside.pixel(0, 0);
        for (int y = 0; y < 256; y += 5)
            for (int x = 0; x < 256; x += 5)
                QCOMPARE(inside.pixel(x, y), background);
    }

    // The first show counts as the activation: the dialog starts beside the program and the
    // working directory is the program's folder.
    QCOMPARE(form.OpenPictureDialog1->GetInitialDir(), ProgramFolder() + "images256");
    QCOMPARE(QDir::currentPath() + "/", QString::fromStdString(ProgramFolder()));
    // And so does every later activation.
    QWidget other;
    // Another window has to take the activation first; activating a form that is already active
    // would tell it nothing.
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    // Both values are spoiled before the form comes back, so the checks below prove that the
    // activation set them again and that they are not left over from the first show.
    QDir::setCurrent(QDir::tempPath());
    form.OpenPictureDialog1->SetInitialDir("/");
    ShowAndActivate();
    QCOMPARE(QDir::currentPath() + "/", QString::fromStdString(ProgramFolder()));
    QCOMPARE(form.OpenPictureDialog1->GetInitialDir(), ProgramFolder() + "images256");
    // The samples folder need not be there. Only where it exists can the dialog really start in
    // it, so only then is the folder it showed compared.
    if (QFileInfo::exists(QString::fromStdString(ProgramFolder() + "images256"))) {
        responder_->Answer(DialogAnswer::Cancel());
        Click(form.ButtonOpen);
        QCOMPARE(responder_->lastDialogFolder, QString::fromStdString(ProgramFolder() + "images256"));
    }
}

// Each row gives the geometry asked for, the usable part of the screen, and the top left corner
// expected. The size is not among the results: a window too large for the room is moved, not
// shrunk.
void WindowTest::windowGoesOntoItsScreen_data()
{
    QTest::addColumn<QRect>("wanted");
    QTest::addColumn<QRect>("room");
    QTest::addColumn<QPoint>("placed");
    const QRect desk(0, 0, 1024, 768);
    QTest::newRow("fits") << QRect(194, 167, 674, 273) << desk << QPoint(194, 167);
    // 350 + 674 = 1024 and 495 + 273 = 768: touching both far edges is still inside, so nothing
    // moves.
    QTest::newRow("fits exactly") << QRect(350, 495, 674, 273) << desk << QPoint(350, 495);
    // 400 + 674 = 1074 is 50 too far, so x goes back from 400 to 350 and y stays as it was.
    QTest::newRow("over the right edge") << QRect(400, 167, 674, 273) << desk << QPoint(350, 167);
    QTest::newRow("over the bottom edge") << QRect(194, 600, 674, 273) << desk << QPoint(194, 495);
    // Scale 2 on a 1280x1024 screen leaves 640x512: wider than the room, the window keeps its
    // left edge on the screen and its designed height.
    QTest::newRow("wider than the room") << QRect(194, 167, 674, 273) << QRect(0, 0, 640, 512) << QPoint(0, 167);
    // Each axis is judged alone: -50 and -10 both come up to 0.
    QTest::newRow("left of the room") << QRect(-50, -10, 674, 273) << desk << QPoint(0, 0);
    // The room starts at y 30, so a window wanted at 10 goes down to 30: the bounds are the room's
    // own edges and not zero.
    QTest::newRow("room below a panel") << QRect(194, 10, 674, 273) << QRect(0, 30, 1024, 738) << QPoint(194, 30);
    // The room runs from 1024 to 1024 + 1280 = 2304, so the leftmost x that still fits the width
    // is 2304 - 674 = 1630.
    QTest::newRow("second screen") << QRect(1900, 167, 674, 273) << QRect(1024, 0, 1280, 1024) << QPoint(1630, 167);
}

// Calls the placing function directly with made-up rooms, so it needs no second screen and no
// scaling on the machine that runs it.
void WindowTest::windowGoesOntoItsScreen()
{
    QFETCH(QRect, wanted);
    QFETCH(QRect, room);
    QFETCH(QPoint, placed);
    QCOMPARE(KeepOnScreen(wanted, room), placed);
}

void WindowTest::tabOrderAndAccelerators()
{
    TForm1& form = *form_;
    ShowAndActivate();
    // Starts from the open button whatever had the focus, and sends each Tab to the widget that
    // has it now. The list holds the start as well, so walk(8) gives nine entries.
    const auto walk = [&form](int steps) {
        QList<QWidget*> visited;
        form.ButtonOpen->setFocus();
        visited << QApplication::focusWidget();
        for (int i = 0; i < steps; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << QApplication::focusWidget();
        }
        return visited;
    };
    using List = QList<QWidget*>;
    // Seven buttons can take the focus while save is disabled, so the last two entries show the
    // order wrapping round. Exit comes third, although it stands lowest in the window.
    QCOMPARE(walk(8), (List { form.ButtonOpen, form.Button1, form.ButtonExit, form.Button2, form.Button3, form.Button4, form.Button5, form.ButtonOpen, form.Button1 }));

    // The accelerators are underlined by the style and pressed with Alt. "e&xit" is tried in a
    // child process (exitAndClose), since it ends the process.
    QVERIFY(form.style()->styleHint(QStyle::SH_UnderlineShortcut, nullptr, form.ButtonOpen));
    // The spy has to exist before the key is pressed, as it records only signals sent after it was
    // made.
    QSignalSpy opened(form.ButtonOpen, &QAbstractButton::clicked);
    responder_->Answer(DialogAnswer::Choose(Fixture("square.bmp")));
    QTest::keyClick(&form, Qt::Key_O, Qt::AltModifier);
    // Waits instead of comparing at once, since the click of a shortcut need not have happened
    // when keyClick returns.
    QTRY_COMPARE(opened.count(), 1);
    QTRY_COMPARE(responder_->dialogsShown, 1);
    QTRY_VERIFY(form.ButtonSave->isEnabled());

    // An enabled save button takes its place in the order.
    ShowAndActivate();
    // Eight buttons now, save directly after open, so the ninth entry is the open button again.
    QCOMPARE(walk(8), (List { form.ButtonOpen, form.ButtonSave, form.Button1, form.ButtonExit, form.Button2, form.Button3, form.Button4, form.Button5, form.ButtonOpen }));

    QSignalSpy saved(form.ButtonSave, &QAbstractButton::clicked);
    ShowAndActivate();
    QTest::keyClick(&form, Qt::Key_S, Qt::AltModifier);
    QTRY_COMPARE(saved.count(), 1);
    QCOMPARE(responder_->errors, QStringList());
    // The name comes from the fixed clock that init() installed, so it can be written out here.
    QVERIFY(QFileInfo::exists(saves_->filePath(QStringLiteral("Image-2016-12-10-09-05.bmp"))));
}

// Opens large.bmp because its pixel (280, 270) lies outside the white square drawn into the
// result. Its blue is (280 + 540) & 0xFF = 820 - 768 = 52, so after b/w the pixel must be
// 0x343434.
void WindowTest::returnAndEnterPressTheFocusedButton()
{
    TForm1& form = *form_;
    ShowAndActivate();
    Open(Fixture("large.bmp"));
    ShowAndActivate();
    QSignalSpy pressed(form.Button1, &QAbstractButton::clicked);
    int presses = 0;
    for (const Qt::Key key : { Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter }) {
        form.Button1->setFocus();
        QTest::keyClick(form.Button1, key);
        // Each key must give exactly one click. A key handled both by the button and by the form
        // would count twice and fail here.
        QCOMPARE(pressed.count(), ++presses);
    }
    // It was the focused button that Return pressed: b/w made the result grey.
    QCOMPARE(PixelOf(*form.Image2, 280, 270), static_cast<TColor>(((280 + 2 * 270) & 0xFF) * 0x010101));
    // Another button's press is its own: Return on "3" presses "3", not b/w.
    QSignalSpy placeholder(form.Button3, &QAbstractButton::clicked);
    form.Button3->setFocus();
    QTest::keyClick(form.Button3, Qt::Key_Return);
    QCOMPARE(placeholder.count(), 1);
    // The count of b/w is unchanged, so Return did not reach the button that had the focus before.
    QCOMPARE(pressed.count(), presses);
    QCOMPARE(responder_->errors, QStringList());
}

// One picture as large as the panel's inside, one that reaches beyond it and one that leaves part
// of it free.
void WindowTest::openFramesACopy_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::newRow("256x256") << "square.bmp" << 256 << 256;
    QTest::newRow("larger") << "large.bmp" << 300 << 280;
    QTest::newRow("smaller") << "small.bmp" << 100 << 80;
}

// Checks the open twice: first the pixels both views hold, over the whole picture, then what the
// panels really paint, which is cut to 256 by 256.
void WindowTest::openFramesACopy()
{
    QFETCH(QString, file);
    QFETCH(int, width);
    QFETCH(int, height);
    TForm1& form = *form_;
    Open(pictures_.filePath(file));
    QCOMPARE(responder_->errors, QStringList());
    QVERIFY(form.ButtonSave->isEnabled());
    // Both views take the size of the picture, beyond the panel too: for large.bmp the view is 300
    // by 280 inside a 258 by 258 panel.
    for (TImageView* view : { form.Image1, form.Image2 }) {
        QCOMPARE(view->size(), QSize(width, height));
        QCOMPARE(view->Model().GetWidth(), width);
        QCOMPARE(view->Model().GetShownBitmap()->GetPixelFormat(), TPixelFormat::Bits24);
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            QCOMPARE(PixelOf(*form.Image1, x, y), PatternColour(x, y));
            // The rectangle (0, 0)-(255, 255): black border, white inside, the picture beyond.
            const bool inside = x < 255 && y < 255;
            // The far corner is exclusive, so the last row and column drawn are 254. In square.bmp
            // column 255 therefore keeps the picture's own colours. In small.bmp, 100 by 80, only
            // the left and top borders are there at all.
            const bool border = inside && (x == 0 || y == 0 || x == 254 || y == 254);
            const TColor expected = border ? clBlack : inside ? clWhite : PatternColour(x, y);
            // Compared by hand so that a failure names the pixel, which a plain comparison of two
            // colours would not do.
            if (PixelOf(*form.Image2, x, y) != expected)
                QFAIL(qPrintable(QStringLiteral("result pixel %1, %2").arg(x).arg(y)));
        }
    }

    // What the panels show: as much of the picture as fits inside the frame, the frame's bevel
    // intact, the panel's background where a small picture ends.
    QApplication::processEvents();
    const QImage source = form.Panel1->grab().toImage();
    const QImage result = form.Panel2->grab().toImage();
    // Column 257 is the right side of the panel's frame. A picture wider than the panel would
    // paint over it if the panel did not clip its view.
    const QRgb bevel = source.pixel(257, 128);
    const QRgb background = form.palette().color(QPalette::Window).rgb();
    for (int y = 0; y < 256; y += 3) {
        for (int x = 0; x < 256; x += 3) {
            // Where a small picture ends, the panel's background has to show; for large.bmp this
            // is true at each sampled point.
            const bool covered = x < width && y < height;
            // A TColor keeps red in the low byte and blue in the third, the reverse of QRgb, so
            // the channels are taken apart and put together again.
            const auto colour = static_cast<std::uint32_t>(PatternColour(x, y));
            const QRgb shown = covered ? qRgb(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF) : background;
            if (source.pixel(1 + x, 1 + y) != shown)
                QFAIL(qPrintable(QStringLiteral("source pane at %1, %2").arg(x).arg(y)));
        }
    }
    QCOMPARE(source.pixel(257, 128), bevel);
    QCOMPARE(result.pixel(257, 128), bevel);
    // The 1 + steps over the panel's frame. (50, 40) is inside the white square in all three
    // pictures and (0, 40) on its black left border.
    QCOMPARE(result.pixel(1 + 50, 1 + 40), qRgb(255, 255, 255));
    QCOMPARE(result.pixel(1, 1 + 40), qRgb(0, 0, 0));
}

// The states are taken after a real open, so a cancel that emptied a view, or opened the old file
// again without its frame, would show.
void WindowTest::cancelChangesNothing()
{
    TForm1& form = *form_;
    Open(Fixture("square.bmp"));
    const ViewState source = StateOf(*form.Image1);
    const ViewState result = StateOf(*form.Image2);
    responder_->Answer(DialogAnswer::Cancel());
    Click(form.ButtonOpen);
    // One dialog from Open() and one cancelled: without this the test would also pass if the
    // second click did nothing.
    QCOMPARE(responder_->dialogsShown, 2);
    QVERIFY(StateOf(*form.Image1) == source);
    QVERIFY(StateOf(*form.Image2) == result);
    QVERIFY(form.ButtonSave->isEnabled());
    QCOMPARE(responder_->errors, QStringList());
}

// Looks at the dialog from inside, while it is open within the click, and then cancels it. A
// failed check leaves only the lambda, so `inspected` tells the test that the lambda was called at
// all.
void WindowTest::dialogOffersBitmapsWithAPreview()
{
    bool inspected = false;
    DialogAnswer answer = DialogAnswer::Cancel();
    answer.inspect = [this, &inspected](QFileDialog* dialog) {
        inspected = true;
        // The child widgets looked up below belong to Qt's own dialog; a native one would not have
        // them.
        QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
        QCOMPARE(dialog->nameFilters(), (QStringList { "Bitmaps (*.bmp)", "All files (*)" }));
        QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFile);
        auto* caption = dialog->findChild<QLabel*>(QStringLiteral("picturePreviewCaption"));
        QVERIFY(caption != nullptr);
        // The preview follows the highlighted file, as the list view's current item.
        auto* list = dialog->findChild<QListView*>(QStringLiteral("listView"));
        // qobject_cast gives null for a model of another class, so the check below covers a
        // missing list and an unexpected model alike.
        auto* files = list != nullptr ? qobject_cast<QFileSystemModel*>(list->model()) : nullptr;
        QVERIFY(files != nullptr);
        dialog->setDirectory(pictures_.path());
        const auto highlight = [&](const char* name) { list->setCurrentIndex(files->index(Fixture(name))); };
        highlight("large.bmp");
        // The caption may change some time after the highlight, so each one is waited for. The
        // captions differ from one file to the next, so an old one cannot pass for the new.
        QTRY_COMPARE(caption->text(), QStringLiteral("300 x 280, 24-bit"));
        highlight("palette8.bmp");
        QTRY_COMPARE(caption->text(), QStringLiteral("200 x 150, 8-bit"));
        highlight("damaged.bmp");
        QTRY_COMPARE(caption->text(), QStringLiteral("a damaged BMP picture"));
        highlight("picture.png");
        QTRY_COMPARE(caption->text(), QStringLiteral("not a BMP picture"));
    };
    responder_->Answer(std::move(answer));
    Click(form_->ButtonOpen);
    QVERIFY(inspected);
    // Four files were highlighted and previewed, but none was opened.
    QVERIFY(!form_->ButtonSave->isEnabled());
}

namespace {

// What breaks the open dialog's rule for its columns while it lists `folder`, or an empty text
// when the rule holds: every column at least as wide as its entries and heading need, and all of
// them side by side in the list, or, where the screen is too narrow for that, the dialog as wide as
// the screen without its sidebar and the list scrolling sideways. Only looks: a test waits for it.
QString ColumnProblem(QFileDialog* dialog, const QString& folder, int entries)
{
    auto* list = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
    auto* files = list != nullptr ? qobject_cast<QFileSystemModel*>(list->model()) : nullptr;
    if (files == nullptr)
        return QStringLiteral("no detail list");
    // Compared as QFileInfo and not as text, so that two spellings of one path count as the same
    // folder.
    if (QFileInfo(files->filePath(list->rootIndex())) != QFileInfo(folder))
        return QStringLiteral("the list shows %1, not %2").arg(files->filePath(list->rootIndex()), folder);
    // The model fills in the background. Until it has as many rows as expected, the widths would
    // be judged on part of the entries.
    if (files->rowCount(list->rootIndex()) != entries)
        return QStringLiteral("%1 of %2 entries listed").arg(files->rowCount(list->rootIndex())).arg(entries);
    QHeaderView* header = list->header();
    // Through the base class, because QTreeView makes its own sizeHintForColumn protected while
    // QAbstractItemView has it public; the call still reaches the tree's version.
    QAbstractItemView* view = list;
    for (int column = 0; column < header->count(); ++column) {
        // The wider of the entries and the heading decides: a short column such as the type may
        // need more room for its heading than for its contents.
        const int needed = std::max(view->sizeHintForColumn(column), header->sectionSizeHint(column));
        if (!header->isSectionHidden(column) && header->sectionSize(column) < needed)
            return QStringLiteral("column %1 is %2 wide, its entries need %3").arg(column).arg(header->sectionSize(column)).arg(needed);
    }
    // No sideways scroll bar means that the columns, each wide enough by now, fit side by side.
    if (!list->horizontalScrollBar()->isVisible())
        return {};
    // Scrolling is accepted only when the dialog has no more room to win: its frame as wide as the
    // screen's usable part, and the sidebar gone or hidden.
    const QRect room = dialog->screen()->availableGeometry();
    const QWidget* sidebar = dialog->findChild<QWidget*>(QStringLiteral("sidebar"));
    if (dialog->frameGeometry().width() < room.width() || (sidebar != nullptr && sidebar->isVisible()))
        return QStringLiteral("the list scrolls sideways in a dialog %1 wide%2 on a screen %3 wide")
            .arg(dialog->frameGeometry().width()).arg(sidebar != nullptr && sidebar->isVisible() ? " with its sidebar" : "").arg(room.width());
    return {};
}

} // namespace

void WindowTest::dialogShowsEveryColumnWhole_data()
{
    // The folders the dialog shows, one after another; the first is where it starts.
    QTest::addColumn<QStringList>("folders");
    // A single folder tests the sizes the dialog gives itself on opening. The rows with more
    // folders test that the columns are fitted again on each change, to wider entries and to
    // narrower ones.
    QTest::newRow("the samples") << QStringList { "images256" };
    QTest::newRow("a 60-character name") << QStringList { "long name" };
    QTest::newRow("a large file with a long date, after the samples") << QStringList { "images256", "large" };
    QTest::newRow("there and back twice") << QStringList { "images256", "long name", "images256", "long name" };
}

void WindowTest::dialogShowsEveryColumnWhole()
{
    // Run on two screens: one where everything fits, and one too narrow for all the columns beside
    // the preview, where the dialog fits the screen and no column is cut short instead.
    QFETCH(QStringList, folders);
    const QString samples = QString::fromStdString(ProgramFolder() + "images256");
    if (!QDir(samples).exists())
        QSKIP("no images256 beside the program");
    // Holds the two folders made for this test. It outlives the dialog, which is opened and closed
    // within the click further down.
    QTemporaryDir made;
    QVERIFY(made.isValid());
    QVERIFY(QDir(made.path()).mkpath("long name") && QDir(made.path()).mkpath("large"));
    // A name of 60 characters, and a picture of 192 MiB changed at a time of many wide digits.
    QVERIFY(QFile::copy(Fixture("small.bmp"), made.filePath("long name/" + QString(56, QChar('w')) + ".bmp")));
    QVERIFY(QFile::copy(Fixture("small.bmp"), made.filePath("long name/small.bmp")));
    QFile large(made.filePath("large/large.bmp"));
    // resize() gives the file its length without the test writing 192 MiB. The list shows only the
    // size and the date, so the contents do not matter.
    QVERIFY(large.open(QIODevice::WriteOnly) && large.resize(192 * 1024 * 1024));
    // Set after the resize, which would change the time again, and before the close, since
    // setFileTime needs an open file.
    QVERIFY(large.setFileTime(QDateTime(QDate(2026, 12, 28), QTime(22, 58, 58)), QFileDevice::FileModificationTime));
    large.close();
    QVERIFY(QFile::copy(Fixture("small.bmp"), made.filePath("large/small.bmp")));
    const auto path = [&](const QString& folder) { return folder == "images256" ? samples : made.filePath(folder); };
    // The first folder is the one the dialog starts in, so its columns are tested without any
    // change of folder.
    form_->OpenPictureDialog1->SetInitialDir(QFile::encodeName(path(folders.first())).toStdString());

    bool inspected = false;
    DialogAnswer answer = DialogAnswer::Cancel();
    answer.inspect = [&](QFileDialog* dialog) {
        inspected = true;
        auto* list = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
        auto* preview = dialog->findChild<QWidget*>(QStringLiteral("picturePreview"));
        QVERIFY(list != nullptr && list->isVisible());
        QVERIFY(preview != nullptr && preview->isVisible());
        QCOMPARE(dialog->viewMode(), QFileDialog::Detail);
        // A column sized while the last one stretches to fill the list would be measured against
        // the stretch: the dialog sizes them with the stretch off, and turns it on again after.
        // Qt's file dialog does not stretch its list; a header does by default.
        QHeaderView* header = list->header();
        header->setStretchLastSection(true);
        int measured = 0;
        QStringList stretched;
        // The last column changes width with the list while it is stretched, so only the others
        // are counted. Each of their changes must come while the stretch is off; one that does not
        // is noted with its width.
        connect(header, &QHeaderView::sectionResized, dialog, [&](int column, int, int size) {
            if (column == header->count() - 1)
                return; // the stretch itself
            ++measured;
            if (header->stretchLastSection())
                stretched << QStringLiteral("column %1 sized to %2 with the last column stretched").arg(column).arg(size);
        });
        for (const QString& folder : folders) {
            // Skipped for the starting folder: setting it again could size the columns anew and
            // hide that the opening had not done so.
            if (dialog->directory() != QDir(path(folder)))
                dialog->setDirectory(path(folder));
            // Counts only *.bmp files, as the dialog's first filter does, so the number matches
            // the rows it lists.
            const int entries = static_cast<int>(QDir(path(folder)).entryList({ "*.bmp" }, QDir::Files).size());
            // The folder is listed, and the columns sized, when the file system has answered.
            QTRY_COMPARE_WITH_TIMEOUT(ColumnProblem(dialog, path(folder), entries), QString(), 60000);
            const QRect room = dialog->screen()->availableGeometry();
            // The frame is compared, title bar and borders included, because a dialog that grew
            // for its columns could push those off the screen.
            QVERIFY2(room.contains(dialog->frameGeometry()), qPrintable(QStringLiteral("dialog %1,%2 %3x%4 on a %5x%6 screen in %7")
                .arg(dialog->x()).arg(dialog->y()).arg(dialog->width()).arg(dialog->height()).arg(room.width()).arg(room.height()).arg(folder)));
            // The right edge of the list's visible part in the dialog's coordinates. The preview
            // must start there or further right, and lie wholly within the dialog.
            const QPoint listRight = list->viewport()->mapTo(dialog, QPoint(list->viewport()->width(), 0));
            QVERIFY(preview->mapTo(dialog, QPoint(0, 0)).x() >= listRight.x());
            QVERIFY(dialog->rect().contains(QRect(preview->mapTo(dialog, QPoint(0, 0)), preview->size())));
        }
        QCOMPARE(stretched, QStringList());
        // With a single folder the columns may have been sized before the signal was connected, so
        // no count is asked for. After a change of folder at least one column must have been
        // sized.
        if (folders.size() > 1)
            QVERIFY(measured > 0);
        QVERIFY(header->stretchLastSection());
    };
    responder_->Answer(std::move(answer));
    Click(form_->ButtonOpen);
    QVERIFY(inspected);
}

// Shows the dialog twice, once to choose and once to cancel, since either way of closing could
// store something.
void WindowTest::dialogKeepsNoSettings()
{
    Open(Fixture("square.bmp"));
    responder_->Answer(DialogAnswer::Cancel());
    Click(form_->ButtonOpen);
    QCOMPARE(responder_->dialogsShown, 2);
    // The form goes before the folders are looked at, so that settings written on its destruction
    // are found too. cleanup() then resets an empty pointer, which does nothing.
    form_.reset();
    for (const char* name : kUserFolders) {
        const QDir folder(qEnvironmentVariable(name));
        QVERIFY(folder.exists());
        // Hidden entries count, as settings often start with a dot. The folders last for the whole
        // run, so anything an earlier test left would be found here as well.
        QCOMPARE(folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }
}

void WindowTest::typedFolderClosesTheCompletion()
{
    // A folder beside the test pictures' own, so that typing the start of their folder's name
    // offers two to complete it.
    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    QVERIFY(QDir(parent.path()).mkdir("pictures"));
    QVERIFY(QDir(parent.path()).mkdir("pictures-old"));
    QVERIFY(QFile::copy(Fixture("small.bmp"), parent.filePath("pictures/small.bmp")));
    bool offered = false, openAfterReturn = true;
    QString entered;
    DialogAnswer answer = DialogAnswer::Cancel();
    answer.inspect = [&](QFileDialog* dialog) {
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(edit != nullptr && edit->completer() != nullptr);
        QAbstractItemView* list = edit->completer()->popup();
        // Typed as a user types: into the field of the active dialog, which a busy machine may
        // not have made active yet, and where losing the focus would close the list.
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        edit->setFocus();
        QTRY_VERIFY(edit->hasFocus());
        QTest::keyClicks(edit, parent.filePath("pictur"));
        QTRY_VERIFY(list->isVisible());
        offered = true;
        // While the list shows, keys go to it, as the window system gives them to a popup, and
        // it passes them on to the field.
        QTest::keyClicks(list, "es");
        QTest::keyClick(list, Qt::Key_Return);
        QTRY_COMPARE(dialog->directory().absolutePath(), parent.filePath("pictures"));
        entered = dialog->directory().absolutePath();
        // The list of completions went with the Return, and does not come back by itself.
        QTest::qWait(300);
        openAfterReturn = list->isVisible();
        // Typing again offers the new folder's names.
        QTest::keyClicks(edit, "sm");
        QTRY_VERIFY(list->isVisible());
        QCOMPARE(list->model()->index(0, 0).data().toString(), QStringLiteral("small.bmp"));
    };
    responder_->Answer(std::move(answer));
    Click(form_->ButtonOpen);
    QVERIFY(offered);
    QCOMPARE(entered, parent.filePath("pictures"));
    QVERIFY(!openAfterReturn);
}

// Four ways to fail, each tried on a new window and after an earlier open: eight rows. The second
// half shows that a picture already there survives, the first that no blank one appears.
void WindowTest::failedOpenChangesNothing_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("trouble");
    QTest::addColumn<bool>("openedBefore");
    for (const bool before : { false, true }) {
        const char* when = before ? " after an open" : " first";
        QTest::newRow(QByteArray("another format") + when) << "picture.png" << "" << before;
        QTest::newRow(QByteArray("damaged") + when) << "damaged.bmp" << "" << before;
        QTest::newRow(QByteArray("vanished") + when) << "small.bmp" << "vanish" << before;
        QTest::newRow(QByteArray("folder") + when) << "small.bmp" << "folder" << before;
    }
}

// Everything the window holds is recorded just before the open and compared just after it, so that
// an open that fails halfway, with one view already changed, is caught.
void WindowTest::failedOpenChangesNothing()
{
    QFETCH(QString, file);
    QFETCH(QString, trouble);
    QFETCH(bool, openedBefore);
    TForm1& form = *form_;
    if (openedBefore) {
        Open(Fixture("square.bmp"));
        QCOMPARE(responder_->errors, QStringList());
        // Purple changes the last column of the source, so a view filled again from its file would
        // no longer equal the recorded state.
        Click(form.Button2);
    }
    const ViewState source = StateOf(*form.Image1);
    const ViewState result = StateOf(*form.Image2);

    // The vanished file and the folder come from a file that was there when it was chosen.
    QTemporaryDir scratch;
    const QString path = scratch.filePath(file);
    QVERIFY(QFile::copy(pictures_.filePath(file), path));
    std::function<void()> afterChoosing;
    if (trouble == "vanish")
        afterChoosing = [path] { QFile::remove(path); };
    else if (trouble == "folder")
        afterChoosing = [path] { QFile::remove(path); QDir().mkdir(path); };
    Open(path, afterChoosing);

    // Exactly one box, whose text names the file. The two checks after it read the first entry of
    // lists that go with this one.
    QCOMPARE(responder_->errors.size(), 1);
    QVERIFY2(responder_->errors[0].contains(file), qPrintable(responder_->errors[0]));
    // The title is the program's file name without its folder and its last extension.
    QCOMPARE(responder_->errorTitles[0], QFileInfo(QString::fromStdString(Application->GetExeName())).completeBaseName());
    // The box asks the window manager for a close button alone.
    const Qt::WindowFlags flags = responder_->errorFlags[0];
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(StateOf(*form.Image1) == source);
    QVERIFY(StateOf(*form.Image2) == result);
    // Save stays as it was: enabled by the earlier open, or disabled when nothing has been opened
    // yet.
    QCOMPARE(form.ButtonSave->isEnabled(), openedBefore);
    // The loop goes on: the window still works.
    Click(form.Button1);
    QCOMPARE(responder_->errors.size(), 1);
}

void WindowTest::blackAndWhite()
{
    TForm1& form = *form_;
    // Before any open both views give themselves a blank bitmap; white stays white.
    Click(form.Button1);
    QVERIFY(form.Image1->Model().HasPicture());
    QCOMPARE(PixelOf(*form.Image1, 10, 10), clWhite);
    QCOMPARE(PixelOf(*form.Image2, 255, 255), clWhite);
    // A blank bitmap made by b/w is not an opened picture, so there is still nothing to save.
    QVERIFY(!form.ButtonSave->isEnabled());

    Open(Fixture("large.bmp"));
    const ViewState source = StateOf(*form.Image1);
    Click(form.Button1);
    // b/w reads the source and writes the result; the source must be untouched.
    QVERIFY(StateOf(*form.Image1) == source);
    for (int y = 0; y < 280; y += 7) {
        for (int x = 0; x < 300; x += 7) {
            // In this pattern the grey equals the blue channel. At (294, 273) red is 38, green 17
            // and blue 840 & 0xFF = 72, so the result is 0x484848 and not their average. Points
            // inside the white square come out grey as well, so the result is made from the source
            // and not from what it showed before.
            const int blue = (x + 2 * y) & 0xFF;
            QCOMPARE(PixelOf(*form.Image2, x, y), static_cast<TColor>(blue * 0x010101));
        }
    }
    QCOMPARE(responder_->errors, QStringList());
}

void WindowTest::purpleBrightensTheSourceInPlace()
{
    TForm1& form = *form_;
    Open(Fixture("square.bmp"));
    const ViewState result = StateOf(*form.Image2);
    // In the pattern no channel is larger than its right neighbour's except in the last column,
    // whose neighbour reads as red -1, green 0, blue 0.
    for (int run = 1; run <= 2; ++run) {
        Click(form.Button2);
        for (int y = 0; y < 256; ++y) {
            // Visits only x 0, 254 and 255: the first step is 254, the later ones 1. These are the
            // left edge, the last column that must not change, and the one that must.
            for (int x = 0; x < 256; x += (x == 0 ? 254 : 1)) {
                TColor expected = PatternColour(x, y);
                if (x == 255) {
                    // Each run adds 15 and stops at 255, but a channel at 0 is not larger than the
                    // neighbour's 0 and stays. At (255, 100) green goes 100, 115, 130 and blue
                    // 199, 214, 229; at (255, 250) green is 255 after the first run. Red is 255
                    // from the start and stays there.
                    const int green = y == 0 ? 0 : std::min(255, y + 15 * run);
                    const int blue = ((x + 2 * y) & 0xFF) == 0 ? 0 : std::min(255, ((x + 2 * y) & 0xFF) + 15 * run);
                    expected = static_cast<TColor>(255 | (green << 8) | (blue << 16));
                }
                if (PixelOf(*form.Image1, x, y) != expected)
                    QFAIL(qPrintable(QStringLiteral("run %1, pixel %2, %3").arg(run).arg(x).arg(y)));
            }
        }
    }
    // Purple works on the source alone, also when it is run twice.
    QVERIFY(StateOf(*form.Image2) == result);
}

void WindowTest::freeButtonsRunTheModuleBesideTheProgram()
{
    // The window tests' own module is beside the test program (tests/gui/effects/WindowEffects.cpp):
    // "3" the grey of the source's red, "4" its negative, "5" fails after a pixel of its own; each
    // runs in a process of its own, which the window waits for.
    TForm1& form = *form_;
    Open(Fixture("small.bmp"));
    const ViewState source = StateOf(*form.Image1);
    const auto expectResult = [&](const char* what, const std::function<TColor(TColor)>& effect) {
        for (int y = 0; y < 80; ++y)
            for (int x = 0; x < 100; ++x)
                if (PixelOf(*form.Image2, x, y) != effect(PatternColour(x, y)))
                    QFAIL(qPrintable(QStringLiteral("%1: pixel %2, %3").arg(what).arg(x).arg(y)));
    };
    Click(form.Button3);
    QVERIFY(form.FreeButtonEffects.Loaded());
    expectResult("3", [](TColor c) { return static_cast<TColor>((c & 0xFF) * 0x010101); });
    Click(form.Button4);
    expectResult("4", [](TColor c) { return static_cast<TColor>(c ^ 0xFFFFFF); });
    QVERIFY(StateOf(*form.Image1) == source);
    QCOMPARE(responder_->errors, QStringList());
    // A failed effect leaves both panes as they were, the pixel it wrote too.
    const ViewState result = StateOf(*form.Image2);
    Click(form.Button5);
    QCOMPARE(responder_->errors, QStringList { "Cannot run '5': Button5Effect gives up on purpose" });
    QVERIFY(StateOf(*form.Image1) == source);
    QVERIFY(StateOf(*form.Image2) == result);
    QVERIFY(form.ButtonSave->isEnabled());
    QCOMPARE(responder_->dialogsShown, 1);
    QCOMPARE(QDir(saves_->path()).entryList(QDir::Files), QStringList());
}

// Uses a view of its own, outside the form, with both settings of the stretch. Each bitmap pixel
// gets a colour of its own, so one drawn in the wrong place is noticed.
void WindowTest::viewScalesOnlyWhenStretched()
{
    for (const bool stretch : { true, false }) {
        TImageView view;
        view.SetStretch(stretch);
        view.resize(8, 6);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(view.Model().GetWidth(), 8);
        // A 4 by 3 bitmap in an 8 by 6 view: each pixel twice as wide and high when stretched.
        view.Model().GetPicture()->GetBitmap()->SetSize(4, 3);
        TCanvas* canvas = view.Model().GetPicture()->GetBitmap()->GetCanvas();
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x)
                canvas->SetPixel(x, y, static_cast<TColor>((x * 60) | ((y * 100) << 8)));
        // Giving the bitmap another size must not resize the view, as auto-size is not turned on
        // here.
        QCOMPARE(view.size(), QSize(8, 6));
        const QImage shown = view.grab().toImage();
        // Only without the stretch is this corner really unpainted. With it the corner shows
        // bitmap pixel (3, 2), but then no point is compared with it, since bx stays below 4 and
        // by below 3.
        const QRgb unpainted = shown.pixel(7, 5);
        for (int y = 0; y < 6; ++y) {
            for (int x = 0; x < 8; ++x) {
                // Stretched, view pixels 6 and 7 both show bitmap column 3. Unstretched, columns 4
                // to 7 lie beyond the bitmap.
                const int bx = stretch ? x / 2 : x;
                const int by = stretch ? y / 2 : y;
                const QRgb expected = bx < 4 && by < 3 ? qRgb(bx * 60, by * 100, 0) : unpainted;
                QCOMPARE(shown.pixel(x, y), expected);
            }
        }
        if (!stretch)
            QVERIFY(unpainted != qRgb(180, 200, 0));
    }
}

void WindowTest::repaintWithoutMemoryComesBackLater()
{
    if (!kCanFailAllocations)
        QSKIP("AddressSanitizer's allocator cannot be made to fail");
    TImageView view;
    view.resize(200, 150);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    TCanvas* canvas = view.Model().GetCanvas();
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 200; ++x)
            canvas->SetPixel(x, y, PatternColour(x, y));
    const auto shown = [&view] { return view.screen()->grabWindow(view.winId()).toImage().convertToFormat(QImage::Format_RGB32); };
    const auto showsThePicture = [&] {
        const QImage image = shown();
        for (int y = 0; y < 150; y += 7)
            for (int x = 0; x < 200; x += 7)
                if (image.pixel(x, y) != ToQRgb(PatternColour(x, y)))
                    return false;
        return true;
    };
    QTRY_VERIFY(showsThePicture());

    // The repaint's image of the whole view, 200 by 150 pixels of 4 bytes, cannot be had: the
    // view is left as its background until a later repaint, which comes by itself.
    PaintCounter counter;
    view.installEventFilter(&counter);
    FailNextAllocationFrom(200 * 150 * 4 - 4096);
    view.repaint();
    FailNextAllocationFrom(0);
    QVERIFY(AllocationFailed());
    QCOMPARE(counter.paints, 1);
    QVERIFY(!showsThePicture());
    QTRY_VERIFY(counter.paints >= 2);
    QTRY_VERIFY(showsThePicture());
    view.removeEventFilter(&counter);
}

void WindowTest::oneRepaintPerHandler()
{
    TForm1& form = *form_;
    // Paints still waiting from the first show are done first, so they are not counted as the
    // handler's.
    QApplication::processEvents();
    PaintCounter counter;
    form.Image2->installEventFilter(&counter);
    Click(form.Button1);
    // The handler writes the pixels but paints nothing itself. It only asks for a repaint, which
    // comes later from the event loop.
    QCOMPARE(counter.paints, 0);
    QTRY_VERIFY(counter.paints >= 1);
    // Time for a second paint to arrive, if one was asked for; without the wait the count of 1
    // could be read too early.
    QTest::qWait(50);
    QCOMPARE(counter.paints, 1);
    form.Image2->removeEventFilter(&counter);
}

void WindowTest::inspectorNamesThePixelInBothPanes_data()
{
    QTest::addColumn<QString>("fixture");  // empty: nothing opened
    QTest::addColumn<QString>("button");  // clicked after the open: empty, "Button1" (b/w) or "Button2" (purple)
    QTest::addColumn<QSize>("sourceViewSize");  // empty: as auto-size leaves it
    QTest::addColumn<int>("pane");
    QTest::addColumn<QPoint>("point");  // on the pane's frame; its view starts at (1, 1)
    QTest::addColumn<QString>("tip");   // empty: none
    const QString inside = "x 12, y 40 | source: R 12 G 40 B 92 (0x5C280C) | result: R 255 G 255 B 255 (0xFFFFFF)";
    QTest::newRow("source pane") << "square.bmp" << "" << QSize() << 1 << QPoint(13, 41) << inside;
    QTest::newRow("result pane, same words") << "square.bmp" << "" << QSize() << 2 << QPoint(13, 41) << inside;
    QTest::newRow("last column, outside the square")
        << "square.bmp" << "" << QSize() << 2 << QPoint(256, 101)
        << "x 255, y 100 | source: R 255 G 100 B 199 (0xC764FF) | result: R 255 G 100 B 199 (0xC764FF)";
    QTest::newRow("past the last column")
        << "small.bmp" << "" << QSize() << 1 << QPoint(101, 11) << "x 100, y 10 | source: outside the picture | result: outside the picture";
    QTest::newRow("below the last row")
        << "small.bmp" << "" << QSize() << 2 << QPoint(100, 81) << "x 99, y 80 | source: outside the picture | result: outside the picture";
    QTest::newRow("palette")
        << "indexed.bmp" << "" << QSize() << 1 << QPoint(4, 3)
        << "x 3, y 2 | source: R 80 G 175 B 7 (0x07AF50), index 5 | result: R 255 G 255 B 255 (0xFFFFFF), index 1";
    QTest::newRow("after b/w")
        << "square.bmp" << "Button1" << QSize() << 1 << QPoint(13, 41)
        << "x 12, y 40 | source: R 12 G 40 B 92 (0x5C280C) | result: R 92 G 92 B 92 (0x5C5C5C)";
    QTest::newRow("stretched to half") << "square.bmp" << "" << QSize(128, 128) << 1 << QPoint(7, 21) << inside;
    QTest::newRow("stretched, past its view")
        << "square.bmp" << "" << QSize(128, 128) << 1 << QPoint(140, 21)
        << "x 278, y 40 | source: outside the picture | result: outside the picture";
    QTest::newRow("on the bevel") << "square.bmp" << "" << QSize() << 1 << QPoint(0, 41) << QString();
    QTest::newRow("nothing opened") << QString() << "" << QSize() << 2 << QPoint(13, 41) << QString();
    // purple before any open gives the source pane its blank white picture, and the result pane none.
    const QString sourceOnly = "x 12, y 40 | source: R 255 G 255 B 255 (0xFFFFFF) | result: outside the picture";
    QTest::newRow("only the source holds a picture, over it") << QString() << "Button2" << QSize() << 1 << QPoint(13, 41) << sourceOnly;
    QTest::newRow("only the source holds a picture, over the other") << QString() << "Button2" << QSize() << 2 << QPoint(13, 41) << sourceOnly;
}

void WindowTest::inspectorNamesThePixelInBothPanes()
{
    QFETCH(QString, fixture);
    QFETCH(QString, button);
    QFETCH(QSize, sourceViewSize);
    QFETCH(int, pane);
    QFETCH(QPoint, point);
    QFETCH(QString, tip);
    TForm1& form = *form_;
    if (!fixture.isEmpty())
        Open(Fixture(qPrintable(fixture)));
    if (!button.isEmpty())
        Click(form.findChild<QAbstractButton*>(button));
    if (sourceViewSize.isValid()) {
        form.Image1->SetAutoSize(false);
        form.Image1->resize(sourceViewSize);
    }
    QToolTip::hideText();
    QTRY_VERIFY(!QToolTip::isVisible());
    QWidget* panel = pane == 1 ? form.Panel1 : form.Panel2;
    // Two moves: the first enters the pane, the second is a move over it.
    QTest::mouseMove(panel, point + QPoint(1, 0));
    QTest::mouseMove(panel, point);
    if (tip.isEmpty()) {
        QTRY_VERIFY(!QToolTip::isVisible());
    } else {
        QTRY_VERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(), tip);
    }
    // Reading the pixels gave no view a picture it did not have.
    QCOMPARE(form.Image1->Model().HasPicture(), !fixture.isEmpty() || !button.isEmpty());
    QCOMPARE(form.Image2->Model().HasPicture(), !fixture.isEmpty() || button == "Button1");
    QCOMPARE(responder_->errors, QStringList());
}

// Moves over both panes in turn and checks three things at each step: the words, the place of the
// tip beside the pointer, and, over the whole walk, that no pane was painted.
void WindowTest::hoverRepaintsNoPaneAndTheTipFollows()
{
    TForm1& form = *form_;
    Open(Fixture("large.bmp"));
    // Lets the repaints that follow the open finish, so that the counter starts at rest.
    QTest::qWait(50);
    PaintCounter counter;
    for (QWidget* pane : std::initializer_list<QWidget*> { form.Panel1, form.Panel2, form.Image1, form.Image2 })
        pane->installEventFilter(&counter);
    QWidget* tipLabel = nullptr;
    int belowPointer = 0;
    for (int i = 0; i < 40; ++i) {
        QWidget* panel = i % 20 < 10 ? form.Panel1 : form.Panel2;
        // From (20, 30) to (215, 147), which stays inside the panel and over the picture. The
        // panel changes after each ten steps, so the walk crosses between the panes three times.
        const QPoint point(20 + 5 * i, 30 + 3 * i);
        QTest::mouseMove(panel, point);
        // The point less the frame pixel gives the picture's coordinates. Only the beginning of
        // the text is compared; the colours are the business of the inspector test.
        const QString tip = QStringLiteral("x %1, y %2 | ").arg(point.x() - 1).arg(point.y() - 1);
        QTRY_VERIFY2(QToolTip::text().startsWith(tip), qPrintable(QToolTip::text()));
        if (tipLabel == nullptr) {
            for (QWidget* window : QApplication::topLevelWidgets())
                if (window->objectName() == QStringLiteral("qtooltip_label") && window->isVisible())
                    tipLabel = window;
            QVERIFY(tipLabel != nullptr);
            // Measured once, on the first tip. The later steps must keep this same distance, so
            // the test does not depend on where the style puts a tip.
            belowPointer = tipLabel->y() - panel->mapToGlobal(point).y();
            QVERIFY(belowPointer >= 0 && belowPointer < 40);
        }
        // It follows the pointer: always as far below it, and beside it (to its left where the
        // screen ends on its right).
        const QPoint pointer = panel->mapToGlobal(point);
        // The label found at the first step is used throughout, so the tip must move and not be
        // replaced by a new one.
        QCOMPARE(tipLabel->y() - pointer.y(), belowPointer);
        QVERIFY2(pointer.x() >= tipLabel->x() - 20 && pointer.x() <= tipLabel->geometry().right() + 20, qPrintable(QString::number(tipLabel->x())));
    }
    QApplication::processEvents();
    // The moves could only have asked for a repaint, so the events are processed before the count
    // is read.
    QCOMPARE(counter.paints, 0);
    // Off the panes, onto a button: the tip goes.
    QTest::mouseMove(form.Button3, QPoint(5, 5));
    QTRY_VERIFY(!QToolTip::isVisible());
    QCOMPARE(counter.paints, 0);
    for (QWidget* pane : std::initializer_list<QWidget*> { form.Panel1, form.Panel2, form.Image1, form.Image2 })
        pane->removeEventFilter(&counter);
}

// The whole window takes the drop, whatever lies under the pointer, so the rows name widgets of
// different kinds.
void WindowTest::dropOpensAsTheOpenButtonDoes_data()
{
    QTest::addColumn<QString>("over");
    QTest::addColumn<bool>("openedBefore");
    // A pane, the frame beside a small picture, a button, the disabled save button.
    for (const char* over : { "Image1", "Panel2", "Button3", "ButtonSave" })
        QTest::newRow(over) << over << false;
    QTest::newRow("Image2, after an open and b/w") << "Image2" << true;
}

// Drops a file, records both views, then opens the same file with the button and compares the two
// outcomes.
void WindowTest::dropOpensAsTheOpenButtonDoes()
{
    QFETCH(QString, over);
    QFETCH(bool, openedBefore);
    TForm1& form = *form_;
    if (openedBefore) {
        Open(Fixture("small.bmp"));
        Click(form.Button1);
    }
    // The row gives the widget's object name, as the form is not there yet when the rows are made.
    QWidget* place = form.findChild<QWidget*>(over);
    QVERIFY(place != nullptr);
    // Offered as a copy or a move, it is taken as a copy: a move would have the file manager
    // delete the file.
    QCOMPARE(Drop(place, { QUrl::fromLocalFile(Fixture("large.bmp")) }), Qt::CopyAction);
    // Waits, since the drop can be answered before the file is opened. 300 is the width of
    // large.bmp, which neither the empty view nor small.bmp has.
    QTRY_COMPARE(form.Image1->width(), 300);
    QVERIFY(form.ButtonSave->isEnabled());
    QVERIFY(QFileInfo::exists(Fixture("large.bmp")));
    const ViewState source = StateOf(*form.Image1), result = StateOf(*form.Image2);
    // (100, 100) is inside the square, so the result was framed and not merely filled with the
    // picture.
    QCOMPARE(PixelOf(*form.Image2, 100, 100), clWhite);
    // The same as the open button makes of that file.
    Open(Fixture("small.bmp"));
    // small.bmp in between has changed both views, so the equality below comes from this open and
    // is not what the drop left there.
    Open(Fixture("large.bmp"));
    QVERIFY(StateOf(*form.Image1) == source);
    QVERIFY(StateOf(*form.Image2) == result);
    QCOMPARE(responder_->errors, QStringList());
}

// Two kinds of refusal. With an empty `error` the drag itself is turned away and nothing more
// happens; otherwise the drop is taken and a box then says what is wrong, since a file's contents
// are read only after the drop.
void WindowTest::dropRefusesAllButOnePictureFile_data()
{
    QTest::addColumn<QStringList>("urls");       // file names are in the test pictures' folder
    QTest::addColumn<Qt::DropActions>("offered");
    QTest::addColumn<QString>("error");          // the error box's text; empty: the drag is refused
    QTest::addColumn<bool>("openedBefore");
    const Qt::DropActions copyOrMove = Qt::CopyAction | Qt::MoveAction;
    for (const bool before : { false, true }) {
        const char* when = before ? ", after an open" : ", first";
        QTest::newRow(QByteArray("another format") + when) << QStringList { "picture.png" } << copyOrMove << "picture.png" << before;
        QTest::newRow(QByteArray("damaged") + when) << QStringList { "damaged.bmp" } << copyOrMove << "damaged.bmp" << before;
        QTest::newRow(QByteArray("two files") + when)
            << QStringList { "square.bmp", "small.bmp" } << copyOrMove << "One picture file is expected: 2 were dropped" << before;
        // The empty name stands for the folder of the test pictures. The error is the end of the
        // message, after the quoted path, which is known only when the test runs.
        QTest::newRow(QByteArray("a folder") + when) << QStringList { "" } << copyOrMove << "' is a folder" << before;
        QTest::newRow(QByteArray("a web address") + when)
            << QStringList { "http://example.com/square.bmp" } << copyOrMove << QString() << before;
        QTest::newRow(QByteArray("a file and a web address") + when)
            << QStringList { "square.bmp", "http://example.com/square.bmp" } << copyOrMove << QString() << before;
        QTest::newRow(QByteArray("to be moved only") + when) << QStringList { "square.bmp" } << Qt::DropActions(Qt::MoveAction)
                                                              << QString() << before;
    }
}

// Whatever the kind of refusal, the views and the save button must be as they were before the
// drop, with and without an earlier open.
void WindowTest::dropRefusesAllButOnePictureFile()
{
    QFETCH(QStringList, urls);
    QFETCH(Qt::DropActions, offered);
    QFETCH(QString, error);
    QFETCH(bool, openedBefore);
    TForm1& form = *form_;
    if (openedBefore) {
        Open(Fixture("square.bmp"));
        Click(form.Button2);
    }
    const ViewState source = StateOf(*form.Image1);
    const ViewState result = StateOf(*form.Image2);
    // A name starting with "http:" stays a web address, an empty one becomes the pictures' folder,
    // and any other becomes a local file in it.
    QList<QUrl> dropped;
    for (const QString& name : urls)
        dropped << (name.startsWith("http:") ? QUrl(name) : QUrl::fromLocalFile(name.isEmpty() ? pictures_.path() : Fixture(qPrintable(name))));

    const Qt::DropAction taken = Drop(form.Panel1, dropped, offered);
    if (error.isEmpty()) {
        QCOMPARE(taken, Qt::IgnoreAction);
        // The drag was refused, so no box may follow; the short wait gives one that comes late the
        // time to appear.
        QTest::qWait(50);
        QCOMPARE(responder_->errors, QStringList());
    } else {
        QCOMPARE(taken, Qt::CopyAction);
        // The box may come after the drop has been answered, so it is waited for before its text
        // is read.
        QTRY_COMPARE(responder_->errors.size(), 1);
        QVERIFY2(responder_->errors[0].contains(error), qPrintable(responder_->errors[0]));
        // Only the folder's row starts with a quote. Its message is put together in full, with the
        // path between the fixed beginning and the row's ending.
        if (error.startsWith("'"))
            QCOMPARE(responder_->errors[0], "One picture file is expected: '" + pictures_.path() + error);
    }
    QVERIFY(StateOf(*form.Image1) == source);
    QVERIFY(StateOf(*form.Image2) == result);
    QCOMPARE(form.ButtonSave->isEnabled(), openedBefore);
    // A file the open button cannot read either: its box says the same.
    if (urls.size() == 1 && error == urls[0]) {
        // Only the rows where the error is the file's own name come here. The box from the button
        // is the second, and its text must equal the first.
        Open(Fixture(qPrintable(urls[0])));
        QCOMPARE(responder_->errors.size(), 2);
        QCOMPARE(responder_->errors[1], responder_->errors[0]);
    }
}

void WindowTest::commandLineFileOpensOnceTheWindowShows_data()
{
    QTest::addColumn<QStringList>("names");  // relative to the test pictures' folder
    QTest::addColumn<QString>("error");      // the start of the error box's text; empty: no box
    QTest::newRow("a picture") << QStringList { "large.bmp" } << QString();
    QTest::newRow("none") << QStringList {} << QString();
    QTest::newRow("damaged") << QStringList { "damaged.bmp" } << "Cannot open '" + Fixture("damaged.bmp") + "': ";
    QTest::newRow("two") << QStringList { "square.bmp", "small.bmp" }
                         << "One picture file is expected: 2 were named on the command line";
}

void WindowTest::commandLineFileOpensOnceTheWindowShows()
{
    QFETCH(QStringList, names);
    QFETCH(QString, error);
    // Names relative to the folder the program starts in, which the window leaves for its own as
    // it shows: they are still found.
    const QString started = QDir::currentPath();
    QVERIFY(QDir::setCurrent(pictures_.path()));
    std::vector<QByteArray> words { "piaskownica" };
    for (const QString& name : names)
        words.push_back(QFile::encodeName(name));
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    Application->SetCommandLine(static_cast<int>(argv.size()), argv.data());
    QDir::setCurrent(started);

    TForm1 form(nullptr);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The untouched window of init() for blank panes; the open button's result for an opened file.
    if (error.isEmpty() && !names.empty()) {
        QTRY_COMPARE(form.Image1->width(), 300);
        Open(Fixture("large.bmp"));
    } else if (!error.isEmpty()) {
        QTRY_COMPARE(responder_->errors.size(), 1);
        QVERIFY2(responder_->errors[0].startsWith(error), qPrintable(responder_->errors[0]));
    } else {
        QTest::qWait(50);
    }
    QCOMPARE(responder_->errors.size(), error.isEmpty() ? 0 : 1);
    QVERIFY(StateOf(*form.Image1) == StateOf(*form_->Image1));
    QVERIFY(StateOf(*form.Image2) == StateOf(*form_->Image2));
    QCOMPARE(form.ButtonSave->isEnabled(), form_->ButtonSave->isEnabled());
    QCOMPARE(form.ButtonSave->isEnabled(), error.isEmpty() && !names.empty());
}

void WindowTest::boxTextKeepsStartAndEnd_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("start");   // what the box's text starts with
    QTest::addColumn<QString>("end");     // and ends with
    QTest::addColumn<QString>("inside");  // and holds
    QTest::addColumn<int>("longest");     // at most this many characters (without line ends)
    QTest::addColumn<int>("lines");       // in this many lines
    const QString folders = QStringLiteral("/home/ola/").repeated(1) + QStringLiteral("nested folder/").repeated(40);
    const QString name = folders + QStringLiteral("sky.bmp");
    const QString reason = QStringLiteral("': the file ends before its pixel data (12 of 196,662 bytes)");
    QTest::newRow("short, whole") << "Cannot open 'sky.bmp': File name too long" << "Cannot open 'sky.bmp': File name too long"
                                  << "Cannot open 'sky.bmp': File name too long" << QString() << 41 << 1;
    QTest::newRow("a long name, its reason whole")
        << "Cannot open '" + name + reason << "Cannot open '/home/ola/nested folder/" << "nested folder/sky.bmp" + reason
        << QString() << int(13 + kLongestName + reason.size()) << 1;
    QTest::newRow("two long names, the words between whole")
        << "Cannot save '" + name + "': the folder '" + folders + "' cannot be written"
        << "Cannot save '/home/ola/" << "nested folder/' cannot be written" << "nested folder/sky.bmp': the folder '/home/ola/nested folder/"
        << 2 * kLongestName + 60 << 1;
    QTest::newRow("a quote inside a name") << "Cannot open '" + folders + "it's here.bmp': Permission denied"
                                           << "Cannot open '/home/ola/" << "/it's here.bmp': Permission denied" << QString() << 13 + kLongestName + 21 << 1;
    QTest::newRow("a long line, no name") << QStringLiteral("x").repeated(5000) + " the end" << "xxx" << "x the end" << QString() << kLongestLine << 1;
    QTest::newRow("a 50,000-character name") << "Cannot open '" + QStringLiteral("/a").repeated(25000) + "': File name too long"
                                             << "Cannot open '/a/a" << "/a/a': File name too long" << QString() << 13 + kLongestName + 21 << 1;
    QStringList many;
    for (int i = 1; i <= 200; ++i)
        many << QStringLiteral("error %1").arg(i);
    QTest::newRow("200 lines") << many.join('\n') << "error 1\nerror 2\n" << "\nerror 9\n\u2026" << QString() << kLongestText << kMostLines;
    QTest::newRow("long lines, more text than a box holds")
        << QStringList(12, QStringLiteral("y").repeated(280)).join('\n') << "yyy" << "y\n\u2026" << QString() << kLongestText << 4;
}

void WindowTest::boxTextKeepsStartAndEnd()
{
    QFETCH(QString, message);
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(QString, inside);
    QFETCH(int, longest);
    QFETCH(int, lines);
    const QString shown = BoxText(message);
    QVERIFY2(shown.startsWith(start), qPrintable(shown));
    QVERIFY2(shown.endsWith(end), qPrintable(shown));
    QVERIFY2(shown.contains(inside), qPrintable(shown));
    QCOMPARE(shown.count('\n') + 1, lines);
    QVERIFY2(shown.size() - (lines - 1) <= longest, qPrintable(QString::number(shown.size())));
    QCOMPARE(shown == message, message.size() <= longest);
}

void WindowTest::errorBoxFitsTheScreen_data()
{
    QTest::addColumn<QString>("dropped");  // a file dropped onto the window; empty: the message is shown
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shownEnd");
    QString name = QStringLiteral("/tmp");
    while (name.size() < 50000)
        name += QStringLiteral("/a folder of holiday pictures");
    name += QStringLiteral("/sky.bmp");
    QTest::newRow("a dropped file of a 50,000-character name") << name << "Cannot open '" + name + "': File name too long"
                                                               << "/a folder of holiday pictures/sky.bmp': File name too long";
    QStringList many;
    for (int i = 1; i <= 200; ++i)
        many << QStringLiteral("effects/FreeButtons.cpp:%1: error: 'x' was not declared in this scope").arg(i);
    QTest::newRow("200 lines") << QString() << many.join('\n') << "\u2026";
}

void WindowTest::errorBoxFitsTheScreen()
{
    QFETCH(QString, dropped);
    QFETCH(QString, message);
    QFETCH(QString, shownEnd);
    TForm1& form = *form_;
    if (dropped.isEmpty()) {
        Application->ShowException(Exception(message.toStdString()));
    } else {
        QCOMPARE(Drop(form.Panel1, { QUrl::fromLocalFile(dropped) }), Qt::CopyAction);
        QTRY_COMPARE(responder_->errors.size(), 1);
    }
    QCOMPARE(responder_->errors.size(), 1);
    // On the screen, with its button.
    const QRect room = responder_->errorRooms[0], place = responder_->errorPlaces[0];
    QVERIFY2(room.contains(place), qPrintable(QStringLiteral("%1 x %2 at %3, %4").arg(place.width()).arg(place.height()).arg(place.x()).arg(place.y())));
    QVERIFY(!responder_->errorButtons[0].isEmpty());
    QVERIFY(place.contains(responder_->errorButtons[0]));
    QVERIFY2(responder_->errors[0].endsWith(shownEnd), qPrintable(responder_->errors[0].right(200)));
    QVERIFY(responder_->errors[0].size() <= kLongestText + kMostLines);
    // The whole message is there to read under "Show Details...".
    QCOMPARE(responder_->errorDetails[0], message);
}

// Saves three times with a clock the test controls and reads each picture back from the disk,
// apart from the last, where only the file names and the counts are checked.
void WindowTest::saveSnapshot()
{
    TForm1& form = *form_;
    int clockReadings = 0;
    TDateTime now = kMorning;
    // Captured by reference, so the test moves the time on just by changing `now`.
    form.SnapshotSource.ReadClock = [&] {
        ++clockReadings;
        return now;
    };
    Open(Fixture("palette8.bmp"));
    Click(form.ButtonSave);
    // One save reads the clock once, so the date and the time in the name belong to the same
    // moment. Two readings could fall on either side of midnight.
    QCOMPARE(clockReadings, 1);
    QCOMPARE(responder_->errors, QStringList());
    QCOMPARE(QDir(saves_->path()).entryList(QDir::Files), QStringList { "Image-2016-12-10-09-05.bmp" });
    // Reads the file into a fresh TImage, away from the form, so nothing but the saved bytes can
    // make the states equal.
    const auto savedState = [this] {
        TImage loaded;
        loaded.GetPicture()->GetBitmap()->LoadFromFile(QFile::encodeName(saves_->filePath("Image-2016-12-10-09-05.bmp")).toStdString());
        return StateOf(loaded, 0, 0);
    };
    ViewState expected = StateOf(*form.Image2);
    // A file has no view, so the view's size is set to 0 on this side, as savedState() passes 0
    // and 0 on the other.
    expected.viewWidth = expected.viewHeight = 0;
    QVERIFY(savedState() == expected);
    // An 8-bit picture stays 8-bit in the result and in the file.
    QCOMPARE(expected.format, TPixelFormat::Bits8);

    // Later in the same minute, after b/w: the same name, now holding the grey picture.
    Click(form.Button1);
    // Purple changes the source only. The file must still equal the result, which shows that the
    // save takes the right view.
    Click(form.Button2);
    // The name ends at the minute, so a change from second 3 to second 59 leaves it alone and the
    // older file is replaced.
    now.Second = 59;
    Click(form.ButtonSave);
    QCOMPARE(QDir(saves_->path()).entryList(QDir::Files), QStringList { "Image-2016-12-10-09-05.bmp" });
    expected = StateOf(*form.Image2);
    expected.viewWidth = expected.viewHeight = 0;
    QVERIFY(savedState() == expected);

    // A new minute is a new file.
    now.Minute = 6;
    // Minute 6 gives a second name, and the first file stays.
    Click(form.ButtonSave);
    QCOMPARE(QDir(saves_->path()).entryList(QDir::Files), (QStringList { "Image-2016-12-10-09-05.bmp", "Image-2016-12-10-09-06.bmp" }));
    QCOMPARE(clockReadings, 3);
    QCOMPARE(responder_->errors, QStringList());
}

// Each row upsets one of the two texts the name is made from. "9:05:03" has "9:" where "09" would
// stand, "2016/12/10" brings in a folder separator, and "9:05" is one character shorter than
// "09:05".
void WindowTest::saveRefusesBadNames_data()
{
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("time");
    QTest::addColumn<QString>("message");
    QTest::newRow("one-digit hour") << "2016-12-10" << "9:05:03" << "holds ':'";
    QTest::newRow("slash in date") << "2016/12/10" << "09:05:03" << "holds '/'";
    QTest::newRow("short time") << "2016-12-10" << "9:05" << "Range check error";
}

void WindowTest::saveRefusesBadNames()
{
    QFETCH(QString, date);
    QFETCH(QString, time);
    QFETCH(QString, message);
    TForm1& form = *form_;
    // The text is captured by copy and handed over whatever time the clock gives, as a system with
    // other date settings might do.
    form.SnapshotSource.DateText = [date](const TDateTime&) { return AnsiString(date.toStdString()); };
    form.SnapshotSource.TimeText = [time](const TDateTime&) { return AnsiString(time.toStdString()); };
    // A folder the slash would lead into, were the name not refused.
    QVERIFY(QDir(saves_->path()).mkdir("Image-2016"));
    Open(Fixture("square.bmp"));
    Click(form.ButtonSave);
    QCOMPARE(responder_->errors.size(), 1);
    QVERIFY2(responder_->errors[0].contains(message), qPrintable(responder_->errors[0]));
    // Only the folder made above may be there. Hidden entries are listed too, so a temporary file
    // left by a refused save would be noticed.
    QCOMPARE(QDir(saves_->path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden), QStringList { "Image-2016" });
    QCOMPARE(QDir(saves_->filePath("Image-2016")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden), QStringList());
}

void WindowTest::stepsWithoutMemoryNameThemselves_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("picture");
    QTest::addColumn<int>("failingBytes");
    QTest::addColumn<QString>("message");
    const QString opened = QStringLiteral("there is not enough memory for a 200x150 picture");
    // Before any open: the source pane's blank picture of its view's size, here 300 by 200 (width
    // before height), of 176 KiB.
    QTest::newRow("b/w") << "Button1" << "" << 65536 << "Cannot run 'b/w': there is not enough memory for a 300x200 picture";
    // The palette picture's table of nearest colours, made at its first pixel write.
    QTest::newRow("purple") << "Button2" << "palette8.bmp" << 65536 << "Cannot run 'purple': " + opened;
    // The first click reads the effects module into memory, a block of the module's size (-1),
    // which differs between builds. ("5" of the tests' module fails on purpose once it runs.)
    for (const char* button : { "3", "4" })
        QTest::newRow(button) << QStringLiteral("Button%1").arg(button) << "palette8.bmp" << -1
                              << QStringLiteral("Cannot run '%1': ").arg(button) + opened;
    // The headers with the palette, put together before they are written.
    QTest::newRow("save") << "ButtonSave" << "palette8.bmp" << 2048 << "Cannot save 'SAVES/Image-2016-12-10-09-05.bmp': " + opened;
}

void WindowTest::stepsWithoutMemoryNameThemselves()
{
    if (!kCanFailAllocations)
        QSKIP("AddressSanitizer's allocator cannot be made to fail");
    QFETCH(QString, button);
    QFETCH(QString, picture);
    QFETCH(int, failingBytes);
    QFETCH(QString, message);
    TForm1& form = *form_;
    if (!picture.isEmpty()) {
        Open(Fixture(picture.toLatin1().constData()));
    } else {
        form.Image1->SetAutoSize(false);
        form.Image1->resize(300, 200);
    }
    auto* clicked = form.findChild<QAbstractButton*>(button);
    QVERIFY(clicked != nullptr);
    const ViewState source = StateOf(*form.Image1);
    const ViewState result = StateOf(*form.Image2);

    // click(), not a mouse click: the button's own repaint on the press would meet the failure.
    if (failingBytes < 0) {
        const QFileInfo module(QFile::decodeName(TEffectsModule::BesideProgram().c_str()));
        QVERIFY(module.size() > 0);
        failingBytes = static_cast<int>(module.size());
    }
    FailNextAllocationFrom(static_cast<std::size_t>(failingBytes));
    clicked->click();
    FailNextAllocationFrom(0);
    QVERIFY(AllocationFailed());
    QCOMPARE(responder_->errors, QStringList { QString(message).replace("SAVES", saves_->path()) });
    // The step failed before it changed anything, and the window goes on: the same click works.
    QVERIFY(StateOf(*form.Image1) == source);
    QVERIFY(StateOf(*form.Image2) == result);
    QCOMPARE(QDir(saves_->path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    clicked->click();
    QCOMPARE(responder_->errors.size(), 1);
}

void WindowTest::dropWithoutMemorySaysSoInASentence()
{
    if (!kCanFailAllocations)
        QSKIP("AddressSanitizer's allocator cannot be made to fail");
    // No button started the drop's handler: its message is the reason alone, as a sentence. The
    // dropped name is long enough that copying it is the handler's first large allocation.
    const QString name = pictures_.path() + "/" + QStringLiteral("n").repeated(60000) + ".bmp";
    QCOMPARE(Drop(form_->Panel1, { QUrl::fromLocalFile(name) }), Qt::CopyAction);
    FailNextAllocationFrom(50000);
    QTRY_COMPARE(responder_->errors.size(), 1);
    FailNextAllocationFrom(0);
    QVERIFY(AllocationFailed());
    QCOMPARE(responder_->errors, QStringList { "There is not enough memory" });
    QVERIFY(!form_->Image1->Model().HasPicture());
}

// The exit button and Alt+X end the process before WinMain returns, so nothing is printed. Closing
// the window lets WinMain return, and RunChild() then prints its status.
void WindowTest::exitAndClose_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("output");
    QTest::newRow("exit button") << "exit-button" << "";
    QTest::newRow("alt+x") << "alt-x" << "";
    QTest::newRow("window closed") << "close" << "WinMain returned 0";
}

// Runs this same program again with --child, because the exit button ends the whole process and
// would take the test run with it.
void WindowTest::exitAndClose()
{
    QFETCH(QString, scenario);
    QFETCH(QString, output);
    QProcess child;
    // Only standard output is compared, so what Qt writes to the error channel must not be mixed
    // in.
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--child"), scenario, Fixture("square.bmp") });
    QVERIFY(child.waitForFinished(60000));
    // Tells a crash apart from an ordinary end; only then does the exit code mean anything. It
    // would be 3 where the child was still running after its exit.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(QString::fromLocal8Bit(child.readAllStandardOutput()).trimmed(), output);
    QCOMPARE(child.exitCode(), 0);
}

void WindowTest::waitPaintsUnderABusyCursorUntilTheWorkEnds()
{
    WaitingForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    std::unique_ptr<TSleepingChild> child;
    form.StartWork = [&] { return (child = std::make_unique<TSleepingChild>(400)).get(); };
    PaintCounter paints;
    form.Other->installEventFilter(&paints);
    QStringList seen;
    // Every 50 ms of the wait: a repaint asked for, and what the cursor and the form say.
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        form.Other->update();
        const QCursor* cursor = QApplication::overrideCursor();
        seen << QStringLiteral("%1 %2").arg(cursor != nullptr && cursor->shape() == Qt::WaitCursor).arg(form.Waiting());
    });
    sampler.start(50);
    QElapsedTimer clock;
    clock.start();
    form.Work->click();
    sampler.stop();
    QVERIFY2(clock.elapsed() >= 350, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(child->Stops, 0);
    QVERIFY2(seen.size() >= 4, qPrintable(seen.join(", ")));
    QCOMPARE(seen.count(QStringLiteral("1 1")), seen.size());
    QVERIFY2(paints.paints >= 4, qPrintable(QString::number(paints.paints)));
    QVERIFY(!form.Waiting());
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QCOMPARE(responder_->errors, QStringList());
}

void WindowTest::waitStartsNothingElse_data()
{
    QTest::addColumn<QString>("input");
    QTest::newRow("click") << "click";
    QTest::newRow("return on the focused button") << "return";
    QTest::newRow("space on the focused button") << "space";
    QTest::newRow("accelerator") << "alt+o";
    QTest::newRow("drop") << "drop";
    QTest::newRow("work again") << "work";
}

void WindowTest::waitStartsNothingElse()
{
    QFETCH(QString, input);
    WaitingForm form;
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    std::vector<std::unique_ptr<TSleepingChild>> children;
    form.StartWork = [&] {
        children.push_back(std::make_unique<TSleepingChild>(children.empty() ? 500 : 0));
        return children.back().get();
    };
    QTemporaryFile dropped;
    QVERIFY(dropped.open());
    const auto give = [&] {
        if (input == "click") {
            QTest::mouseClick(form.Other, Qt::LeftButton);
        } else if (input == "return" || input == "space") {
            form.Other->setFocus();
            QTest::keyClick(form.Other, input == "return" ? Qt::Key_Return : Qt::Key_Space);
        } else if (input == "alt+o") {
            QTest::keyClick(&form, Qt::Key_O, Qt::AltModifier);
        } else if (input == "drop") {
            QMimeData data;
            data.setUrls({ QUrl::fromLocalFile(dropped.fileName()) });
            const QPoint point(150, 60);
            QDragEnterEvent enter(point, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(form.windowHandle(), &enter);
            QDropEvent drop(point, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(form.windowHandle(), &drop);
        } else {
            QTest::mouseClick(form.Work, Qt::LeftButton);
        }
    };
    QTimer::singleShot(100, &form, give);
    QTest::mouseClick(form.Work, Qt::LeftButton);
    // An accelerator clicks its button a moment later.
    QTest::qWait(250);
    // The input came and went during the wait; the work ran to its end.
    QCOMPARE(children.size(), std::size_t { 1 });
    QCOMPARE(children[0]->Stops, 0);
    QCOMPARE(form.OtherClicks + form.Drops + form.EndClicks, 0);
    QCOMPARE(responder_->errors, QStringList());
    // Afterwards the same input is taken.
    give();
    QTRY_COMPARE(form.OtherClicks + form.Drops + static_cast<int>(children.size()) - 1, 1);
    QVERIFY(form.isVisible());
}

void WindowTest::escapeCloseAndEndStopTheWork_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QStringList>("errors");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<int>("endClicks");
    // Esc: the work's own message says that it was stopped.
    QTest::newRow("escape") << "escape" << QStringList { "Cannot run 'work': it was stopped" } << true << 0;
    // The close button, as the window system asks the window, or as the program asks the form.
    QTest::newRow("close button") << "close window" << QStringList() << false << 0;
    QTest::newRow("close") << "close form" << QStringList() << false << 0;
    // The ending button, clicked or by its accelerator: its own handler, and no box.
    QTest::newRow("end clicked") << "end click" << QStringList() << true << 1;
    QTest::newRow("end's accelerator") << "alt+n" << QStringList() << true << 1;
    // Esc, then the close button before the work has been seen to end: the window closes.
    QTest::newRow("escape, then close") << "escape close" << QStringList() << false << 0;
}

void WindowTest::escapeCloseAndEndStopTheWork()
{
    QFETCH(QString, input);
    QFETCH(QStringList, errors);
    QFETCH(bool, visible);
    QFETCH(int, endClicks);
    WaitingForm form;
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    std::unique_ptr<TSleepingChild> child;
    form.StartWork = [&] { return (child = std::make_unique<TSleepingChild>(60000)).get(); };
    QElapsedTimer clock;
    qint64 asked = 0;
    QTimer::singleShot(100, &form, [&] {
        asked = clock.elapsed();
        if (input.startsWith("escape")) {
            QTest::keyClick(&form, Qt::Key_Escape);
            if (input.endsWith("close"))
                form.close();
        } else if (input == "close window") {
            form.windowHandle()->close();
        } else if (input == "close form") {
            form.close();
        } else if (input == "end click") {
            QTest::mouseClick(form.End, Qt::LeftButton);
        } else {
            QTest::keyClick(&form, Qt::Key_N, Qt::AltModifier);
        }
    });
    clock.start();
    QTest::mouseClick(form.Work, Qt::LeftButton);
    const qint64 returned = clock.elapsed();
    QCOMPARE(child->Stops, 1);
    QCOMPARE(form.Stops, 1);
    // Far sooner than the work would have ended.
    QVERIFY2(returned - asked < 5000, qPrintable(QString::number(returned - asked)));
    QApplication::processEvents();
    QCOMPARE(responder_->errors, errors);
    QCOMPARE(form.isVisible(), visible);
    QCOMPARE(form.EndClicks, endClicks);
    QVERIFY(!form.Waiting());
}

void WindowTest::randomClicks()
{
    // Every button but exit, in random order, against a copy of what the window should hold made
    // with the same picture operations on views of our own.
    TForm1& form = *form_;
    std::vector<QString> good { Fixture("square.bmp"), Fixture("large.bmp"), Fixture("small.bmp"),
        Fixture("palette8.bmp"), Fixture("mono.bmp"), Fixture("grey8.bmp") };
    const QDir samples(QString::fromStdString(ProgramFolder() + "images256"));
    for (const QString& name : samples.entryList({ "*.bmp" }, QDir::Files))
        good.push_back(samples.filePath(name));
    QTemporaryDir scratch;
    const QString vanishing = scratch.filePath("vanishing.bmp");
    const QString becomingFolder = scratch.filePath("folder.bmp");

    TImage source, result;
    for (TImage* view : { &source, &result }) {
        view->SetAutoSize(true);
        view->SetStretch(true);
    }
    bool saveEnabled = false;
    int expectedErrors = 0;
    // A failure names its seed; WINDOW_TEST_SEED replays it.
    const unsigned seed = qEnvironmentVariableIsSet("WINDOW_TEST_SEED") ? qgetenv("WINDOW_TEST_SEED").toUInt()
                                                                        : std::random_device {}();
    std::mt19937 random(seed);
    qInfo("seed %u", seed);
    const int clicks = 3000;
    for (int i = 0; i < clicks; ++i) {
        const int choice = std::uniform_int_distribution<int>(0, 99)(random);
        if (choice < 25) {
            const int kind = std::uniform_int_distribution<int>(0, 9)(random);
            if (kind <= 5) {
                const QString& file = good[std::uniform_int_distribution<std::size_t>(0, good.size() - 1)(random)];
                Open(file);
                // A sample of a variant our reader refuses fails in the window too.
                try {
                    OpenPicture(source, result, QFile::encodeName(file).toStdString());
                    saveEnabled = true;
                } catch (const Exception&) {
                    ++expectedErrors;
                }
            } else if (kind == 6) {
                responder_->Answer(DialogAnswer::Cancel());
                Click(form.ButtonOpen);
            } else {
                QString path;
                std::function<void()> trouble;
                if (kind == 7) {
                    path = Fixture(random() % 2 ? "picture.png" : "damaged.bmp");
                } else if (kind == 8) {
                    QFile::copy(Fixture("small.bmp"), vanishing);
                    path = vanishing;
                    trouble = [vanishing] { QFile::remove(vanishing); };
                } else {
                    QFile::copy(Fixture("small.bmp"), becomingFolder);
                    path = becomingFolder;
                    trouble = [becomingFolder] { QFile::remove(becomingFolder); QDir().mkdir(becomingFolder); };
                }
                Open(path, trouble);
                QDir().rmdir(becomingFolder);
                ++expectedErrors;
            }
        } else if (choice < 45) {
            Click(form.Button1);
            ConvertToGrey(source, result);
        } else if (choice < 65) {
            Click(form.Button2);
            ApplyPurple(source);
        } else if (choice < 80) {
            if (form.ButtonSave->isEnabled())
                Click(form.ButtonSave);
        } else {
            // The tests' own module: "3" the grey of red, "4" the negative ("5" fails: not here).
            const bool negative = random() % 2 == 0;
            Click(negative ? form.Button4 : form.Button3);
            for (int y = 0; y < source.GetHeight(); ++y)
                for (int x = 0; x < source.GetWidth(); ++x) {
                    const TColor c = source.GetCanvas()->GetPixel(x, y);
                    result.GetCanvas()->SetPixel(x, y, negative ? (c ^ 0xFFFFFF) : (c & 0xFF) * 0x010101);
                }
        }
        if (responder_->errors.size() != expectedErrors)
            QFAIL(qPrintable(QStringLiteral("click %1: %2 error boxes, expected %3; last: %4").arg(i).arg(responder_->errors.size()).arg(expectedErrors).arg(responder_->errors.value(responder_->errors.size() - 1))));
        if (form.ButtonSave->isEnabled() != saveEnabled)
            QFAIL(qPrintable(QStringLiteral("click %1: save button").arg(i)));
        if (!(StateOf(*form.Image1) == StateOf(source, source.GetWidth(), source.GetHeight()))
            || !(StateOf(*form.Image2) == StateOf(result, result.GetWidth(), result.GetHeight())))
            QFAIL(qPrintable(QStringLiteral("click %1: the views differ from the expected pictures").arg(i)));
        if (i % 100 == 0)
            QApplication::processEvents();
    }
    // Alive, and what the panes show is what the views hold.
    QApplication::processEvents();
    const QImage shown = form.Panel1->grab().toImage();
    for (int y = 0; y < std::min(256, source.GetHeight()); y += 9) {
        for (int x = 0; x < std::min(256, source.GetWidth()); x += 9) {
            const auto colour = static_cast<std::uint32_t>(PixelOf(*form.Image1, x, y));
            QCOMPARE(shown.pixel(1 + x, 1 + y), qRgb(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF));
        }
    }
    QVERIFY(form.isVisible());
}

// Scenarios run in a child process: the real start-up, ended by the exit button, Alt+X or by
// closing the window.
static int RunChild(const QString& scenario, const QString& picture)
{
    // Fires as soon as the event loop started by WinMain runs. By then the form exists, which it
    // does not yet when this line is reached.
    QTimer::singleShot(0, [scenario, picture] {
        TForm1& form = *Form1;
        auto* responder = new ModalResponder();
        // The form owns the responder, so it stays alive after this lambda has returned and goes
        // with the form.
        responder->setParent(&form);
        responder->Answer(DialogAnswer::Choose(picture));
        QTest::mouseClick(form.ButtonOpen, Qt::LeftButton);
        // An opened picture and a b/w result are in the window before it ends, so the exit is
        // tried with real work behind it.
        QTest::mouseClick(form.Button1, Qt::LeftButton);
        if (scenario == "exit-button") {
            QTest::mouseClick(form.ButtonExit, Qt::LeftButton);
        } else if (scenario == "alt-x") {
            // The shortcut needs an active window. If it does not become active, no key is sent
            // and the child ends below with status 3.
            form.activateWindow();
            if (QTest::qWaitForWindowActive(&form))
                QTest::keyClick(&form, Qt::Key_X, Qt::AltModifier);
            // The shortcut may take effect only when events are processed, and this wait processes
            // them for up to two seconds.
            QTest::qWait(2000);
        } else {
            form.close();
            return;
        }
        // Reached only when the exit did not end the process. The text and the status both differ
        // from what the parent expects.
        std::printf("still running after %s\n", qPrintable(scenario));
        std::fflush(stdout);
        // Ends at once, without destructors or the event loop, so the child cannot hang. The line
        // before has flushed the text, which _Exit need not do.
        std::_Exit(3);
    });
    const int status = WinMain(nullptr, nullptr, nullptr, 0);
    std::printf("WinMain returned %d\n", status);
    // Deleted after WinMain has returned and while the QApplication in main() still exists, so any
    // widgets that go with it can still be destroyed properly.
    delete Application;
    Application = nullptr;
    return status;
}

int main(int argc, char** argv)
{
    // Before Qt starts, which reads some of them once.
    QTemporaryDir user;
    // Without a folder of its own the run would touch the user's settings, so it stops with status
    // 2 before anything is started.
    if (!user.isValid())
        return 2;
    for (const char* name : kUserFolders) {
        const QString folder = user.filePath(QString::fromLatin1(name));
        QDir().mkpath(folder);
        // A child started by a test inherits these values, but comes through here too and replaces
        // them with folders of its own.
        qputenv(name, QFile::encodeName(folder));
    }
    QApplication application(argc, argv);
    // Decided before the tests are set up: a child runs one scenario and returns, so it starts no
    // child of its own. Any other arguments are left for Qt Test.
    if (argc == 4 && QByteArray(argv[1]) == "--child")
        return RunChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    WindowTest test;
    // Zero when no test failed, so the status of the program tells the result of the run.
    return QTest::qExec(&test, argc, argv);
}

#include "WindowTest.moc"
