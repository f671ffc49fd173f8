// A file manager's part in a drop, for drop_under_xvfb.py: a small window that, pressed, drags
// the URLs it was given (offered as a copy or a move, as file managers offer files) through the X
// server, and prints, a line each, that it drags, what the window under the pointer would take the
// drop as (each time that changes) and what the drop was taken as: copy, move or ignore. One
// drag, then it ends a few seconds later.

#include <cstdio>

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QWidget>

namespace {

void Say(const char* what, Qt::DropAction action)
{
    std::printf("%s %s\n", what, action == Qt::CopyAction ? "copy" : action == Qt::MoveAction ? "move" : "ignore");
    std::fflush(stdout);
}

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
        // What the window under the pointer would take the drop as, each time that changes, so
        // that the hand lets go only once the window has answered.
        QObject::connect(drag, &QDrag::actionChanged, [](Qt::DropAction action) { Say("over", action); });
        std::printf("dragging\n");
        std::fflush(stdout);
        Say("dropped", drag->exec(Qt::CopyAction | Qt::MoveAction));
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
