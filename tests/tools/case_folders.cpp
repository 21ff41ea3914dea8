/*
 * Numbers folders case-1, case-2 and so on under one temporary root, which keeps the files of test
 * cases apart.
 */
#include "case_folders.h"

#include <QDir>

namespace zoravi::test {

QString CaseFolders::next()
{
    const QString folder = m_root.filePath(QStringLiteral("case-%1").arg(++m_count));
    QDir().mkpath(folder);
    return folder;
}

QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace zoravi::test
