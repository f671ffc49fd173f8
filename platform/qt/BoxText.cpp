#include "BoxText.h"

#include <QStringList>

namespace {

const QString kEllipsis = QStringLiteral("\u2026");

// `text` of at most `longest` characters: its start and end around an ellipsis where it is
// longer. A cut never splits a character written as two UTF-16 units.
QString KeepStartAndEnd(const QString& text, int longest)
{
    if (text.size() <= longest)
        return text;
    const int kept = longest - 1;
    qsizetype headEnd = kept / 2;
    qsizetype tailStart = text.size() - (kept - kept / 2);
    if (text[headEnd - 1].isHighSurrogate())
        --headEnd;
    if (text[tailStart].isLowSurrogate())
        ++tailStart;
    return text.left(headEnd) + kEllipsis + text.mid(tailStart);
}

// A name is quoted as 'name', and its closing quote ends the line or comes before a space or
// punctuation; a quote inside the name, before anything else, is part of it.
bool ClosesAName(const QString& line, qsizetype at)
{
    if (at + 1 == line.size())
        return true;
    const QChar next = line[at + 1];
    return next == u' ' || next == u':' || next == u',' || next == u'.' || next == u';' || next == u')';
}

QString ShortenNames(const QString& line)
{
    QString shown;
    qsizetype copied = 0;
    for (qsizetype open = line.indexOf(u'\''); open >= 0; open = line.indexOf(u'\'', open + 1)) {
        qsizetype close = line.indexOf(u'\'', open + 1);
        while (close >= 0 && !ClosesAName(line, close))
            close = line.indexOf(u'\'', close + 1);
        if (close < 0)
            break;
        shown += line.mid(copied, open + 1 - copied);
        shown += KeepStartAndEnd(line.mid(open + 1, close - open - 1), kLongestName);
        // The closing quote goes with what follows.
        copied = close;
        open = close;
    }
    return shown + line.mid(copied);
}

} // namespace

QString BoxText(const QString& message)
{
    const QStringList lines = message.split(u'\n');
    QStringList shown;
    qsizetype length = 0;
    for (const QString& line : lines) {
        QString kept = KeepStartAndEnd(ShortenNames(line), kLongestLine);
        if (shown.size() == kMostLines - 1 && lines.size() > kMostLines) {
            shown << kEllipsis;
            break;
        }
        if (length + kept.size() > kLongestText) {
            // The first line is what the message is about: it stays, shortened to what is left.
            if (shown.isEmpty())
                shown << KeepStartAndEnd(kept, kLongestText);
            else
                shown << kEllipsis;
            break;
        }
        length += kept.size();
        shown << kept;
    }
    return shown.join(u'\n');
}
