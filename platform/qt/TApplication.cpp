#include "TApplication.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QPixmap>

#include "BoxText.h"
#include "SysUtils.h"

TApplication* Application = new TApplication();

namespace {

// Qt says that it cannot reach a window system in a few warnings and then a fatal message, after
// which it aborts with a core dump. While Qt starts, its messages are held back: on the fatal one
// the program says in one line why no window can show and ends with status 1, since a start that
// shows nothing is no success; otherwise they are passed on as they came once Qt has started.
class TWindowSystemStart {
public:
    explicit TWindowSystemStart(std::string program)
        : program_(std::move(program))
    {
        current_ = this;
        previous_ = qInstallMessageHandler(&Receive);
    }

    ~TWindowSystemStart()
    {
        qInstallMessageHandler(previous_);
        current_ = nullptr;
        for (const THeld& held : held_) {
            const QMessageLogContext context(Text(held.file), held.line, Text(held.function), Text(held.category));
            previous_(held.type, context, held.message);
        }
    }

    TWindowSystemStart(const TWindowSystemStart&) = delete;
    TWindowSystemStart& operator=(const TWindowSystemStart&) = delete;

private:
    struct THeld {
        QtMsgType type;
        QByteArray file, function, category;
        int line;
        QString message;
    };

    static const char* Text(const QByteArray& text) { return text.isNull() ? nullptr : text.constData(); }

    static void Receive(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        TWindowSystemStart& start = *current_;
        std::lock_guard<std::mutex> lock(start.mutex_);
        if (type != QtFatalMsg) {
            start.held_.push_back({ type, QByteArray(context.file), QByteArray(context.function), QByteArray(context.category),
                context.line, message });
            return;
        }
        const std::string line = start.program_ + ": " + start.Reason(message) + "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }

    std::string Reason(const QString& fatal) const
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
            return "no display: set DISPLAY or WAYLAND_DISPLAY";
        // Qt's first complaint names what went wrong ("could not connect to display :5"); its fatal
        // message only says that no platform could start.
        const QString said = held_.empty() ? fatal : held_.front().message;
        return "no window can show: " + said.section(QLatin1Char('\n'), 0, 0).toStdString();
    }

    static inline TWindowSystemStart* current_ = nullptr;
    std::string program_;
    QtMessageHandler previous_ = nullptr;
    std::mutex mutex_;
    std::vector<THeld> held_;
};

} // namespace

TApplication::TApplication() = default;

TApplication::~TApplication()
{
    // Windows before Qt itself.
    forms_.clear();
    ownApplication_.reset();
}

void TApplication::SetCommandLine(int argc, char** argv)
{
    arguments_.assign(argv + std::min(argc, 1), argv + argc);
    if (QApplication::instance() != nullptr)
        TakeCommandLineFiles();
}

void TApplication::Initialize()
{
    if (QApplication::instance() == nullptr) {
        // Qt is given the program's own file name, whatever name started it, so that the window
        // class stays "piaskownica" (the desktop entry's StartupWMClass).
        static std::string programName = QFileInfo(QString::fromStdString(GetExeName())).fileName().toStdString();
        qtArguments_ = { programName.data() };
        qtArguments_.insert(qtArguments_.end(), arguments_.begin(), arguments_.end());
        qtArgumentCount_ = static_cast<int>(qtArguments_.size());
        qtArguments_.push_back(nullptr);
        const TWindowSystemStart start(programName);
        ownApplication_ = std::make_unique<QApplication>(qtArgumentCount_, qtArguments_.data());
        // Qt has taken out its own options and moved the rest up.
        arguments_.assign(qtArguments_.begin() + 1, qtArguments_.begin() + qtArgumentCount_);
        TakeCommandLineFiles();
    }
    if (QFile::exists(QStringLiteral(":/MAINICON"))) {
        // The 32 by 32 icon, and the same design at four times the size for a desktop that shows
        // large icons or scales them, pixel for pixel so that it stays sharp.
        const QPixmap icon(QStringLiteral(":/MAINICON"));
        QIcon icons(icon);
        icons.addPixmap(icon.scaled(icon.size() * 4, Qt::IgnoreAspectRatio, Qt::FastTransformation));
        QApplication::setWindowIcon(icons);
    }
}

void TApplication::TakeCommandLineFiles()
{
    commandLineFiles_.clear();
    std::error_code ignored;
    for (const char* word : arguments_) {
        // A name that cannot be made absolute (the current folder is gone) is kept as given: its
        // open then says what is wrong with it.
        const std::filesystem::path absolute = std::filesystem::absolute(word, ignored);
        commandLineFiles_.push_back(absolute.empty() ? std::string(word) : absolute.string());
    }
}

void TApplication::Adopt(QWidget* form)
{
    forms_.emplace_back(form);
    if (mainForm_ == nullptr)
        mainForm_ = form;
}

void TApplication::Run()
{
    if (mainForm_ == nullptr)
        return;
    mainForm_->show();
    QApplication::exec();
}

void TApplication::ShowException(const Exception& error)
{
    QWidget* parent = QApplication::activeWindow();
    if (parent == nullptr || !parent->isVisible())
        parent = mainForm_;
    const QString title = QFileInfo(QString::fromStdString(GetExeName())).completeBaseName();
    const QString message = QString::fromLocal8Bit(error.Message());
    // A long message, a dropped file's name of thousands of characters, would make the box taller
    // than the screen, its button below the edge: the box shows it shortened, and the whole of it
    // under "Show Details...".
    const QString shown = BoxText(message);
    QMessageBox box(QMessageBox::Critical, title, shown, QMessageBox::Ok, parent);
    if (shown != message)
        box.setDetailedText(message);
    box.exec();
}

std::string TApplication::GetExeName() const
{
    if (std::string exe = ProgramFileName(); !exe.empty())
        return exe;
    if (QCoreApplication::instance() != nullptr)
        return QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
    return {};
}
