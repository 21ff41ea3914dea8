// Files and folders whose names are raw bytes that are not UTF-8, as Windows zip files leave them (GBK), made
// with plain system calls so that no locale or Qt conversion touches the bytes.
#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <QTemporaryDir>

namespace zoravi::test {

// "图案" in GBK: four bytes, none of them a valid UTF-8 sequence.
inline const QByteArray gbkPattern = QByteArrayLiteral("\xCD\xBC\xB0\xB8");
// "花" in GBK.
inline const QByteArray gbkFlower = QByteArrayLiteral("\xBB\xA8");

// Writes content to the file at the exact bytes of path (parents must exist); false when it cannot.
bool writeRawFile(const QByteArray& path, const QByteArray& content = QByteArray());
bool makeRawFolder(const QByteArray& path);
// The exact name bytes of a folder's entries but "." and "..", sorted bytewise (read back with readdir).
QByteArrayList rawEntries(const QByteArray& folder);

// A temporary folder removed through the exact bytes of its entries: QTemporaryDir alone leaves names that are not
// UTF-8 behind.
class RawTemporaryDir : public QTemporaryDir {
public:
    ~RawTemporaryDir();
};

}  // namespace zoravi::test
