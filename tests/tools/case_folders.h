// Fresh folders for the test cases of one test program, and what a folder holds (hidden entries included, so
// that a left-over temporary folder shows).
#pragma once

#include <QStringList>
#include <QTemporaryDir>

namespace zoravi::test {

class CaseFolders {
public:
    // A new, empty folder below one temporary folder that lives as long as this object.
    QString next();
    QString filePath(const QString& name) const { return m_root.filePath(name); }

private:
    QTemporaryDir m_root;
    int m_count = 0;
};

// Names of everything in the folder, hidden entries included, sorted by name; empty when it does not exist.
QStringList entriesOf(const QString& folder);

}  // namespace zoravi::test
