// Writes the program's icon for the desktop's hicolor theme: the 32 by 32 design of MainIcon.xpm
// as it is, and the same design at 128 by 128 for menus and docks that show large icons, each
// pixel drawn as a 4 by 4 block so that the picture stays sharp instead of blurred.
//
// Usage: piaskownica-make-icons <MainIcon.xpm> <hicolor folder>
//        writes <folder>/32x32/apps/piaskownica.png and <folder>/128x128/apps/piaskownica.png

#include <cstdio>

#include <QDir>
#include <QImage>
#include <QString>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: piaskownica-make-icons <MainIcon.xpm> <hicolor folder>\n", stderr);
        return 2;
    }
    const QImage design(QString::fromLocal8Bit(argv[1]));
    if (design.isNull() || design.size() != QSize(32, 32)) {
        std::fprintf(stderr, "piaskownica-make-icons: %s is not a 32 by 32 picture\n", argv[1]);
        return 1;
    }
    const QDir theme(QString::fromLocal8Bit(argv[2]));
    for (const int side : { 32, 128 }) {
        const QString folder = theme.filePath(QStringLiteral("%1x%1/apps").arg(side));
        const QString file = folder + QStringLiteral("/piaskownica.png");
        const QImage icon = design.convertToFormat(QImage::Format_ARGB32).scaled(side, side, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        if (!QDir().mkpath(folder) || !icon.save(file, "PNG")) {
            std::fprintf(stderr, "piaskownica-make-icons: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
