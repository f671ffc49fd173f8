#include "TApplication.h"

#include <filesystem>
#include <system_error>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>

TApplication* Application = new TApplication();

TApplication::TApplication() = default;

TApplication::~TApplication()
{
    // Windows before Qt itself.
    forms_.clear();
    ownApplication_.reset();
}

void TApplication::Initialize()
{
    if (QApplication::instance() == nullptr) {
        // Qt keeps references to these for the life of the application; the command line is ignored.
        static std::string programName = QFileInfo(QString::fromStdString(GetExeName())).fileName().toStdString();
        static char* arguments[] = { programName.data(), nullptr };
        static int argumentCount = 1;
        ownApplication_ = std::make_unique<QApplication>(argumentCount, arguments);
    }
    if (QFile::exists(QStringLiteral(":/MAINICON")))
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/MAINICON")));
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
    QMessageBox box(QMessageBox::Critical, title, QString::fromLocal8Bit(error.Message()), QMessageBox::Ok, parent);
    box.exec();
}

std::string TApplication::GetExeName() const
{
    std::error_code failed;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (!failed)
        return exe.string();
    if (QCoreApplication::instance() != nullptr)
        return QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
    return {};
}
