#include "TOpenPictureDialog.h"

#include <algorithm>
#include <cstdint>

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QStringList>
#include <QVBoxLayout>

#include "BmpReader.h"
#include "Exception.h"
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

} // namespace

TOpenPictureDialog::TOpenPictureDialog(QWidget* parent)
    : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
    hide();
}

bool TOpenPictureDialog::Execute()
{
    QFileDialog dialog(window(), QStringLiteral("Open"), QFile::decodeName(initialDir_.c_str()));
    // Qt's own dialog: the same on every desktop, and one a test can drive.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters({ QStringLiteral("Bitmaps (*.bmp)"), QStringLiteral("All files (*)") });
    dialog.resize(760, 440);
    auto* preview = new TPicturePreview(&dialog);
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout()))
        grid->addWidget(preview, 0, grid->columnCount(), grid->rowCount(), 1);
    QObject::connect(&dialog, &QFileDialog::currentChanged, preview, [preview](const QString& path) { preview->Show(path); });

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
