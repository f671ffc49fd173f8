// A file manager's part in a drop, for drop_under_xvfb.py: a small window that, pressed, drags
// the URLs it was given (offered as a copy or a move, as file managers offer files) through the X
// server, and prints what the drop was taken as: copy, move or ignore. One drag, then it ends
// a few seconds later.

#include <cstdio>

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QWidget>

namespace {

class TDropSource : public QWidget {
public:
    explicit TDropSource(QList<QUrl> urls) : urls_(std::move(urls)) {}

protected:
    void mousePressEvent(QMouseEvent*) override
    {
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        data->setUrls(urls_);
        drag->setMimeData(data);
        const Qt::DropAction taken = drag->exec(Qt::CopyAction | Qt::MoveAction);
        std::printf("%s\n", taken == Qt::CopyAction ? "copy" : taken == Qt::MoveAction ? "move" : "ignore");
        std::fflush(stdout);
        // The window asks for the names after the drop, as a file manager goes on giving them.
        QTimer::singleShot(3000, qApp, &QApplication::quit);
    }

private:
    QList<QUrl> urls_;
};

} // namespace

// drop_source URL-OR-FILE...: shows itself at 0,0, 120 by 120.
int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QList<QUrl> urls;
    for (int i = 1; i < argc; ++i) {
        const QString given = QString::fromLocal8Bit(argv[i]);
        urls << (given.contains(QStringLiteral("://")) ? QUrl(given) : QUrl::fromLocalFile(given));
    }
    TDropSource source(urls);
    source.setWindowTitle(QStringLiteral("drop source"));
    source.setGeometry(0, 0, 120, 120);
    source.show();
    return application.exec();
}
