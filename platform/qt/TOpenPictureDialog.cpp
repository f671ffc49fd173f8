#include "TOpenPictureDialog.h"

#include <algorithm>
#include <cstdint>

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QStringList>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include "BmpReader.h"
#include "EInvalidGraphic.h"
#include "Exception.h"
#include "ScreenPlacement.h"
#include "TBitmap.h"
#include "TCanvas.h"
#include "ToQRgb.h"

namespace {

constexpr int kPreviewSide = 160;
// Reading a file just to preview it must stay quick while the user moves through a folder.
constexpr qint64 kLargestPreviewedFile = 64 * 1024 * 1024;

QString Caption(int width, int height, TPixelFormat format)
{
    return QStringLiteral("%1 x %2, %3-bit").arg(width).arg(height).arg(BitsPerPixel(format));
}

QString Refusal(TGraphicFault fault)
{
    switch (fault) {
    case TGraphicFault::NotBmp: return QStringLiteral("not a BMP picture");
    case TGraphicFault::Damaged:
    case TGraphicFault::Truncated: return QStringLiteral("a damaged BMP picture");
    case TGraphicFault::Unsupported: return QStringLiteral("a BMP variant this program does not read");
    case TGraphicFault::TooLarge: return QStringLiteral("a BMP picture too large for this program");
    }
    return QStringLiteral("not a picture this program reads");
}

// `bitmap` shrunk to fit the preview, nearest neighbour.
QImage Shrunk(const TBitmap& bitmap)
{
    const int width = bitmap.GetWidth();
    const int height = bitmap.GetHeight();
    const double scale = std::min(1.0, static_cast<double>(kPreviewSide - 4) / std::max(width, height));
    const int shownWidth = std::max(1, static_cast<int>(width * scale));
    const int shownHeight = std::max(1, static_cast<int>(height * scale));
    QImage shown(shownWidth, shownHeight, QImage::Format_RGB32);
    const TCanvas* canvas = bitmap.GetCanvas();
    for (int y = 0; y < shownHeight; ++y) {
        const int row = static_cast<int>(std::int64_t { y } * height / shownHeight);
        auto* line = reinterpret_cast<QRgb*>(shown.scanLine(y));
        for (int x = 0; x < shownWidth; ++x)
            line[x] = ToQRgb(canvas->GetPixel(static_cast<int>(std::int64_t { x } * width / shownWidth), row));
    }
    return shown;
}

// The highlighted picture, shrunk to fit, with its size and bit count below it.
class TPicturePreview : public QWidget {
public:
    explicit TPicturePreview(QWidget* parent)
        : QWidget(parent)
        , image_(new QLabel(this))
        , caption_(new QLabel(this))
    {
        setObjectName(QStringLiteral("picturePreview"));
        caption_->setObjectName(QStringLiteral("picturePreviewCaption"));
        image_->setFixedSize(kPreviewSide, kPreviewSide);
        image_->setAlignment(Qt::AlignCenter);
        image_->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
        caption_->setAlignment(Qt::AlignCenter);
        caption_->setWordWrap(true);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(image_);
        layout->addWidget(caption_);
        layout->addStretch();
    }

    void Show(const QString& path)
    {
        image_->clear();
        caption_->clear();
        const QFileInfo file(path);
        if (!file.isFile())
            return;
        const std::string name = QFile::encodeName(path).toStdString();
        try {
            if (file.size() > kLargestPreviewedFile) {
                // Only the headers: the caption still says what the picture is.
                const TBmpFileInfo info = ReadBmpFileInfo(name);
                caption_->setText(Caption(info.Width, info.Height, info.Format) + QStringLiteral("\ntoo large to preview"));
                return;
            }
            const TBmpPicture picture = ReadBmpFile(name);
            image_->setPixmap(QPixmap::fromImage(Shrunk(picture.Bitmap)));
            caption_->setText(Caption(picture.Info.Width, picture.Info.Height, picture.Info.Format));
        } catch (const EInvalidGraphic& error) {
            caption_->setText(Refusal(error.Fault()));
        } catch (const Exception&) {
            caption_->setText(QStringLiteral("cannot be read"));
        }
    }

private:
    QLabel* image_;
    QLabel* caption_;
};

// Qt's file dialog keeps its history, last folder and column layout in QSettings, as "QtProject"
// under the user's configuration folder, and writes them with a sync to disk on the GUI thread when
// it closes. The program keeps no settings: every settings file of the process is put below
// /dev/null, which can never be a folder, so that reading finds nothing and writing gives up
// before it creates, locks or syncs anything.
void KeepNoSettings()
{
    [[maybe_unused]] static const bool kept = [] {
        const QString nowhere = QStringLiteral("/dev/null");
        for (const QSettings::Format format : { QSettings::NativeFormat, QSettings::IniFormat })
            for (const QSettings::Scope scope : { QSettings::UserScope, QSettings::SystemScope })
                QSettings::setPath(format, scope, nowhere);
        return true;
    }();
}

// How long the dialog waits for its first folder to be listed before it shows, so that it can
// size itself to the list; a slow folder shows at once and the dialog fits itself when it comes.
constexpr int kListingWaitMs = 500;

// Sizes the dialog when it shows and again whenever it lists a folder: every column of the
// detail list as wide as its widest entry or heading, the dialog grown to hold them beside the
// preview, within the screen, where the sidebar gives up its room when the screen is too narrow
// for both. It never shrinks: a folder of short names leaves the room another folder needed.
class TDialogFit : public QObject {
public:
    explicit TDialogFit(QFileDialog* dialog)
        : QObject(dialog)
        , dialog_(dialog)
        , list_(dialog->findChild<QTreeView*>(QStringLiteral("treeView")))
        , files_(list_ != nullptr ? qobject_cast<QFileSystemModel*>(list_->model()) : nullptr)
    {
        dialog->installEventFilter(this);
        if (files_ == nullptr)
            return;
        connect(files_, &QFileSystemModel::directoryLoaded, this, &TDialogFit::FolderListed);
        // A folder listed before is not listed again: fit once the list shows it. The model
        // announces the new folder before the dialog points its list there, so this waits a turn.
        connect(files_, &QFileSystemModel::rootPathChanged, this, [this] { QTimer::singleShot(0, this, &TDialogFit::Fit); });
    }

    // Runs events until the dialog's folder is listed, for at most `milliseconds`.
    void WaitForListing(int milliseconds)
    {
        if (files_ == nullptr || listed_)
            return;
        QEventLoop wait;
        QTimer::singleShot(milliseconds, &wait, &QEventLoop::quit);
        waiting_ = &wait;
        wait.exec(QEventLoop::ExcludeUserInputEvents);
        waiting_ = nullptr;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == dialog_ && event->type() == QEvent::Show) {
            shown_ = true;
            Fit();
        }
        return false;
    }

private:
    void FolderListed(const QString& folder)
    {
        if (QFileInfo(folder) != QFileInfo(files_->rootPath()))
            return;
        listed_ = true;
        if (waiting_ != nullptr)
            waiting_->quit();
        Fit();
    }

    void Fit()
    {
        if (!shown_ || list_ == nullptr)
            return;
        const QRect room = dialog_->screen()->availableGeometry();
        // The frame's own width and height, known once the window system has framed the dialog.
        const QSize frame = dialog_->frameGeometry().size() - dialog_->size();
        const int widest = room.width() - frame.width();
        QWidget* sidebar = dialog_->findChild<QWidget*>(QStringLiteral("sidebar"));
        // A few rounds: the layout shares out extra width, and the sidebar may have to go.
        for (int round = 0; round < 4; ++round) {
            const int shortfall = ColumnsWidth() - list_->viewport()->width();
            if (shortfall <= 0)
                break;
            if (dialog_->width() + shortfall > widest && sidebar != nullptr && sidebar->isVisible()) {
                sidebar->hide();
                continue;
            }
            const int width = std::min(widest, dialog_->width() + shortfall);
            if (width <= dialog_->width())
                break;
            dialog_->resize(width, dialog_->height());
        }
        // Never larger than the screen: where the columns still do not fit, the list scrolls
        // sideways and each column stays whole.
        dialog_->resize(std::min(dialog_->width(), widest), std::min(dialog_->height(), room.height() - frame.height()));
        // Over the middle of its window, as Qt places it, until the first folder is listed; later
        // the dialog stays where it is, as long as it stays on the screen.
        QRect place(dialog_->frameGeometry().topLeft(), dialog_->frameGeometry().size());
        if (!placed_) {
            const QWidget* over = dialog_->parentWidget() != nullptr ? dialog_->parentWidget()->window() : nullptr;
            place.moveCenter(over != nullptr ? over->frameGeometry().center() : room.center());
            placed_ = listed_;
        }
        dialog_->move(KeepOnScreen(place, room));
    }

    // Sets every column to its widest entry or heading; returns their sum, with room for the
    // vertical scroll bar when the rows need one.
    int ColumnsWidth()
    {
        QHeaderView* header = list_->header();
        // The last column would stretch to the view's width, hiding its own.
        const bool stretches = header->stretchLastSection();
        header->setStretchLastSection(false);
        int width = 0;
        for (int column = 0; column < header->count(); ++column) {
            if (header->isSectionHidden(column))
                continue;
            list_->resizeColumnToContents(column);
            width += header->sectionSize(column);
        }
        header->setStretchLastSection(stretches);
        const int rows = files_->rowCount(list_->rootIndex());
        if (rows > 0 && rows * list_->sizeHintForRow(0) > list_->viewport()->height() && !list_->verticalScrollBar()->isVisible())
            width += list_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list_->verticalScrollBar());
        return width;
    }

    QFileDialog* dialog_;
    QTreeView* list_;
    QFileSystemModel* files_;
    QEventLoop* waiting_ = nullptr;
    bool listed_ = false;
    bool shown_ = false;
    bool placed_ = false;
};

// Qt's dialog enters a folder whose name is typed into its name field at Return and empties the
// field, but leaves the list of names completing it open, now listing the new folder, over the
// fields below: a folder entered by any way makes that list stale, and it closes.
void CloseCompletionOnEnteringAFolder(QFileDialog* dialog)
{
    const auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    const auto* list = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
    const auto* files = list != nullptr ? qobject_cast<QFileSystemModel*>(list->model()) : nullptr;
    if (edit == nullptr || edit->completer() == nullptr || files == nullptr)
        return;
    QAbstractItemView* completions = edit->completer()->popup();
    // After the dialog has pointed the completion at the new folder, which would show it again.
    QObject::connect(files, &QFileSystemModel::rootPathChanged, completions, &QWidget::hide, Qt::QueuedConnection);
}

} // namespace

TOpenPictureDialog::TOpenPictureDialog(QWidget* parent)
    : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
    hide();
}

bool TOpenPictureDialog::Execute()
{
    KeepNoSettings();
    QFileDialog dialog(window(), QStringLiteral("Open"), QFile::decodeName(initialDir_.c_str()));
    // Qt's own dialog: the same on every desktop, and one a test can drive.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters({ QStringLiteral("Bitmaps (*.bmp)"), QStringLiteral("All files (*)") });
    dialog.setViewMode(QFileDialog::Detail);
    dialog.resize(760, 440);
    auto* preview = new TPicturePreview(&dialog);
    // The list, not the preview, takes the width the dialog grows by.
    preview->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout()))
        grid->addWidget(preview, 0, grid->columnCount(), grid->rowCount(), 1);
    QObject::connect(&dialog, &QFileDialog::currentChanged, preview, [preview](const QString& path) { preview->Show(path); });
    CloseCompletionOnEnteringAFolder(&dialog);
    auto* fit = new TDialogFit(&dialog);
    fit->WaitForListing(kListingWaitMs);

    // The handler that opens the dialog runs under the busy cursor; the user needs a normal one
    // to choose a file.
    const bool busy = QApplication::overrideCursor() != nullptr;
    if (busy)
        QApplication::setOverrideCursor(Qt::ArrowCursor);
    const bool chosen = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty();
    if (busy)
        QApplication::restoreOverrideCursor();

    if (chosen)
        fileName_ = QFile::encodeName(dialog.selectedFiles().constFirst()).toStdString();
    return chosen;
}
