#include "TOpenPictureDialog.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QStringList>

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
