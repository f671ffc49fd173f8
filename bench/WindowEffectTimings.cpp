// The window's "3" against its b/w, offscreen: the time from the click to the repainted panes, and
// the peak memory of a whole job. The program runs from a folder of its own, where it puts the
// effects module of each measurement beside itself, as a rebuild puts the user's.
//
//   QT_QPA_PLATFORM=offscreen window_effect_timings times FOLDER   (and the failing module's boxes)
//   QT_QPA_PLATFORM=offscreen window_effect_timings peak JOB SIDE FOLDER   (JOB: bw, 3, 3-empty)
//
// bench/window-effects runs both and writes bench/results-window-effects.md.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <QApplication>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>

#include "BenchPictures.h"
#include "EffectsModule.h"
#include "OpenPicture.h"
#include "Unit1.h"

namespace fs = std::filesystem;

namespace {

// Counts the paint events of the widgets it watches.
struct TPaintCounter : QObject {
    int Paints = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++Paints;
        return false;
    }
};

// Puts `module` beside the program under the name the window loads, replacing the file in one
// rename, so the next click loads it.
void PutModule(const char* module)
{
    const fs::path beside = TEffectsModule::BesideProgram();
    const fs::path partial = beside.string() + ".new";
    fs::copy_file(module, partial, fs::copy_options::overwrite_existing);
    fs::rename(partial, beside);
}

std::string MakePicture(const QTemporaryDir& folder, int side)
{
    const std::string file = QFile::encodeName(folder.filePath(QStringLiteral("bench-%1.bmp").arg(side))).toStdString();
    TBitmap picture;
    MakeBenchPicture(picture, TBenchFormat::Bgr24, side, side);
    picture.SaveToFile(file);
    return file;
}

// A click on `button` until every pane it changed has repainted; the milliseconds, and the number
// of pane paints in `paints`.
double ClickToRepaint(TForm1& form, QAbstractButton* button, int* paints)
{
    TPaintCounter counter;
    form.Image1->installEventFilter(&counter);
    form.Image2->installEventFilter(&counter);
    const auto start = std::chrono::steady_clock::now();
    QTest::mouseClick(button, Qt::LeftButton);
    QCoreApplication::sendPostedEvents();
    QApplication::processEvents();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    form.Image1->removeEventFilter(&counter);
    form.Image2->removeEventFilter(&counter);
    *paints = counter.Paints;
    return ms;
}

// A click on `button` of the failing module, with Esc 300 ms later where `escape`: the milliseconds
// from the click (or the key) to the error box, which must hold `said`, and is then closed.
double ToTheBox(TForm1& form, QAbstractButton* button, bool escape, const char* said)
{
    std::chrono::steady_clock::time_point from, shown;
    QString text;
    if (escape)
        QTimer::singleShot(300, &form, [&] {
            from = std::chrono::steady_clock::now();
            QTest::keyClick(&form, Qt::Key_Escape);
        });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || box->property("timed").toBool())
            return;
        shown = std::chrono::steady_clock::now();
        box->setProperty("timed", true);
        text = box->text();
        box->accept();
    });
    poll.start(0);
    if (!escape)
        from = std::chrono::steady_clock::now();
    QTest::mouseClick(button, Qt::LeftButton);
    poll.stop();
    if (!text.contains(QString::fromLatin1(said))) {
        std::fprintf(stderr, "no box saying '%s': '%s'\n", said, qPrintable(text));
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(shown - from).count();
}

double Median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

int Times(const char* folder)
{
    QTemporaryDir scratch(QString::fromLocal8Bit(folder) + "/window-effects-XXXXXX");
    std::printf("| picture | \"3\", empty body | \"3\", b/w's own function | b/w | \"3\" / b/w | \"3\", the grey of red | "
                "\"3\", the grey of red / b/w |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const int side : { 256, 4096, 8192 }) {
        const std::string file = MakePicture(scratch, side);
        TForm1 form(nullptr);
        form.show();
        if (!QTest::qWaitForWindowExposed(&form))
            return 1;
        OpenPicture(form.Image1->Model(), form.Image2->Model(), file);
        QApplication::processEvents();
        const int runs = side <= 256 ? 41 : side <= 4096 ? 7 : 5;
        const auto median = [&](QAbstractButton* button, int* paints) {
            std::vector<double> times;
            // One click first, which loads the module.
            ClickToRepaint(form, button, paints);
            for (int i = 0; i < runs; ++i)
                times.push_back(ClickToRepaint(form, button, paints));
            return Median(times);
        };
        int emptyPaints = 0, effectPaints = 0, redPaints = 0, greyPaints = 0;
        PutModule(PIASKOWNICA_EMPTY_MODULE);
        const double empty = median(form.Button3, &emptyPaints);
        PutModule(PIASKOWNICA_GREY_MODULE);
        const double effect = median(form.Button3, &effectPaints);
        const double grey = median(form.Button1, &greyPaints);
        PutModule(PIASKOWNICA_READ_WRITE_MODULE);
        const double red = median(form.Button3, &redPaints);
        if (effectPaints == 0 || redPaints == 0 || greyPaints == 0) {
            std::fprintf(stderr, "a pane was not repainted after \"3\" or b/w\n");
            return 1;
        }
        std::printf("| %dx%d 24-bit | %.2f ms | %.1f ms | %.1f ms | %.2f | %.1f ms | %.2f |\n", side, side, empty, effect, grey,
            effect / grey, red, red / grey);
        std::fflush(stdout);
    }
    TForm1 form(nullptr);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        return 1;
    form.activateWindow();
    PutModule(PIASKOWNICA_FAILING_MODULE);
    std::vector<double> crashes, escapes, exits;
    for (int i = 0; i < 7; ++i) {
        crashes.push_back(ToTheBox(form, form.Button3, false, "crashed (segmentation fault"));
        escapes.push_back(ToTheBox(form, form.Button4, true, "was stopped"));
        exits.push_back(ToTheBox(form, form.Button5, false, "called exit(3)"));
    }
    std::printf("\nEsc while an effect loops, to the box that says it was stopped: %.1f ms (median of 7)\n", Median(escapes));
    std::printf("Click on an effect that crashes, to the box that names its line: %.1f ms; on one that calls exit: %.1f ms\n",
        Median(crashes), Median(exits));
    return 0;
}

// Fields of /proc/PID/smaps_rollup in KiB, summed: 0 once the process is gone.
long RollupKiB(const std::string& pid, std::initializer_list<const char*> fields)
{
    std::ifstream rollup("/proc/" + pid + "/smaps_rollup");
    std::string line;
    long sum = 0;
    while (std::getline(rollup, line))
        for (const char* field : fields)
            if (line.rfind(field, 0) == 0)
                sum += std::atol(line.c_str() + std::strlen(field));
    return sum;
}

// Sampled every millisecond or so while a job runs, in KiB: the largest sum of the proportional
// sizes of this process and its children (shared pages split among all their sharers), and the
// largest "together": this process's resident size and its children's private pages. A child is
// a fork of this process, so every page it shares is one this process has too: "together" counts
// each page of the two once, and unlike the proportional sum it does not shrink when unrelated
// processes happen to map the same libraries.
class TMemoryPeak {
public:
    TMemoryPeak()
        : sampler_([this] {
            const std::string self = std::to_string(::getpid());
            while (!done_) {
                long proportional = RollupKiB(self, { "Pss:" });
                long together = RollupKiB(self, { "Rss:" });
                std::ifstream children("/proc/" + self + "/task/" + self + "/children");
                std::string child;
                while (children >> child) {
                    proportional += RollupKiB(child, { "Pss:" });
                    together += RollupKiB(child, { "Private_Clean:", "Private_Dirty:", "Private_Hugetlb:" });
                }
                proportional_ = std::max(proportional_.load(), proportional);
                together_ = std::max(together_.load(), together);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        })
    {
    }
    ~TMemoryPeak() { Stop(); }
    TMemoryPeak(const TMemoryPeak&) = delete;
    TMemoryPeak& operator=(const TMemoryPeak&) = delete;

    void Stop()
    {
        done_ = true;
        if (sampler_.joinable())
            sampler_.join();
    }
    long Proportional() const { return proportional_; }
    long Together() const { return together_; }

private:
    std::atomic<bool> done_ { false };
    std::atomic<long> proportional_ { 0 };
    std::atomic<long> together_ { 0 };
    std::thread sampler_;
};

// One whole job in this process: open the picture, click once, repaint. Prints the peak resident
// memory of this process and of its largest child, and the sampled peaks of TMemoryPeak, in MiB.
int Peak(const std::string& job, int side, const char* folder)
{
    QTemporaryDir scratch(QString::fromLocal8Bit(folder) + "/window-effects-XXXXXX");
    const std::string file = MakePicture(scratch, side);
    PutModule(job == "3-empty" ? PIASKOWNICA_EMPTY_MODULE : PIASKOWNICA_READ_WRITE_MODULE);
    TForm1 form(nullptr);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        return 1;
    TMemoryPeak memory;
    OpenPicture(form.Image1->Model(), form.Image2->Model(), file);
    QApplication::processEvents();
    int paints = 0;
    const double ms = ClickToRepaint(form, job == "bw" ? form.Button1 : form.Button3, &paints);
    memory.Stop();
    // An effect's process that ended well may be reaped only at the next run: reaped here, so
    // that its peak counts among the children's. This process does nothing after it.
    QTest::qWait(200);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    rusage self {}, children {};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf("%s %d: %.1f ms, window %.1f MiB, largest child %.1f MiB, proportional together %.1f MiB, "
                "window's resident and children's private together %.1f MiB, pane paints %d\n",
        job.c_str(), side, ms, self.ru_maxrss / 1024.0, children.ru_maxrss / 1024.0, memory.Proportional() / 1024.0,
        memory.Together() / 1024.0, paints);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "times") == 0)
        return Times(argv[2]);
    if (argc == 5 && std::strcmp(argv[1], "peak") == 0)
        return Peak(argv[2], std::atoi(argv[3]), argv[4]);
    std::fprintf(stderr, "usage: window_effect_timings times FOLDER | peak bw|3|3-empty SIDE FOLDER\n");
    return 2;
}
