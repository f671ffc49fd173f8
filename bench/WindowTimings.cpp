// How long the window's handlers and its repaint take on small and big pictures, offscreen.
// Run: QT_QPA_PLATFORM=offscreen build/bin/window_timings FOLDER
// The test pictures go into a new folder inside FOLDER, removed at the end.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "BenchPictures.h"
#include "OpenPicture.h"
#include "Unit1.h"

namespace {

// The steady clock never steps back, so a change of the system time during the work cannot distort
// the result.
double Milliseconds(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Sorts the times and takes the one at index runs / 2, so one slow run does not move the result:
// of 21 runs it is index 10, with ten on each side. `runs` must be at least 1, since an empty list
// has no middle.
double Median(const std::function<void()>& work, int runs)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
        times.push_back(Milliseconds(work));
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Chooses `path` in the open dialog as soon as it shows.
void AnswerDialogWith(const QString& path)
{
    // Set up before the click that opens the dialog, and fired from the event loop that runs while
    // the dialog is open. The lambda keeps its own copy of `path`, because this function has
    // returned by then.
    auto* timer = new QTimer();
    QObject::connect(timer, &QTimer::timeout, [timer, path] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr)
            return;
        // Stopped first, so that events handled during the key press cannot answer a second time.
        // The timer has no parent and so removes itself, but only later: deleting it here would
        // destroy the lambda while it runs.
        timer->stop();
        timer->deleteLater();
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        edit->setText(path);
        QTest::keyClick(edit, Qt::Key_Return);
    });
    timer->start(0);
}

int Usage()
{
    std::fprintf(stderr, "Usage: window_timings FOLDER  (the test pictures go into a new folder inside FOLDER)\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Before the application, which would first need a display; Qt's own options are counted
    // after it has taken them.
    if (argc < 2)
        return Usage();
    QApplication application(argc, argv);
    // With `-platform offscreen FOLDER` argc is 4 at the start and 2 here.
    if (argc != 2)
        return Usage();
    // Qt replaces the XXXXXX with characters that make the name unique. The destructor removes the
    // folder on each return from main below.
    QTemporaryDir scratch(QString::fromLocal8Bit(argv[1]) + "/window-timings-XXXXXX");
    if (!scratch.isValid()) {
        std::fprintf(stderr, "window_timings: cannot make a folder in '%s': %s\n", argv[1], qPrintable(scratch.errorString()));
        return 2;
    }
    std::printf("| picture | open (click, with dialog) | open (picture work) | b/w | purple | repaint both panes | whole window grab | a mouse move over a pane, with its tooltip |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const int side : { 256, 4096, 8192 }) {
        const std::string file = QFile::encodeName(scratch.filePath(QStringLiteral("bench-%1.bmp").arg(side))).toStdString();
        {
            // The block ends the bitmap before any timing starts: at 8192 by 8192 its pixels alone
            // take about 201 MB.
            TBitmap picture;
            MakeBenchPicture(picture, TBenchFormat::Bgr24, side, side);
            picture.SaveToFile(file);
        }
        // Odd counts give the median a true middle; big pictures get fewer runs to keep the total
        // time down.
        const int runs = side <= 256 ? 21 : side <= 4096 ? 5 : 3;
        TForm1 form(nullptr);
        form.show();
        if (!QTest::qWaitForWindowExposed(&form))
            return 1;
        const QString path = QFile::decodeName(file.c_str());

        const double openClick = Median([&] {
            AnswerDialogWith(path);
            QTest::mouseClick(form.ButtonOpen, Qt::LeftButton);
        }, runs);
        // The same file put straight into the panes' models, so the gap to the column before is
        // the cost of the click and the dialog.
        const double openWork = Median([&] { OpenPicture(form.Image1->Model(), form.Image2->Model(), file); }, runs);
        const double grey = Median([&] { QTest::mouseClick(form.Button1, Qt::LeftButton); }, runs);
        const double purple = Median([&] { QTest::mouseClick(form.Button2, Qt::LeftButton); }, runs);
        // update() only marks a pane for painting later; repaint() paints at once, inside the
        // timed work.
        const double repaint = Median([&] {
            form.Image1->update();
            form.Image2->update();
            form.repaint();
        }, runs);
        const double grab = Median([&] { (void)form.grab(); }, runs);
        // 200 moves over both panes, each to another pixel, so that every one changes the tooltip.
        const int moves = 200;
        // Each run times a batch of 200 moves, from (10, 10) to (209, 109), and the division gives
        // the time of one.
        const double hover = Median([&] {
            for (int i = 0; i < moves; ++i) {
                QTest::mouseMove(i % 2 == 0 ? form.Panel1 : form.Panel2, QPoint(10 + i, 10 + i / 2));
                QApplication::processEvents();
            }
        }, 5) / moves;
        std::printf("| %dx%d 24-bit | %.1f ms | %.1f ms | %.1f ms | %.1f ms | %.2f ms | %.1f ms | %.3f ms |\n", side, side, openClick,
            openWork, grey, purple, repaint, grab, hover);
        std::fflush(stdout);
    }
    return 0;
}
