// Files and folders whose names are raw bytes that are not UTF-8, as Windows zip files leave them (GBK), made
// with plain system calls so that no locale or Qt conversion touches the bytes.
#pragma once

#include <QByteArray>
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
// True when the folder holds an entry with exactly these name bytes (read back with readdir).
bool rawEntryExists(const QByteArray& folder, const QByteArray& name);

// A temporary folder removed through the exact bytes of its entries: QTemporaryDir alone leaves names that are not
// UTF-8 behind.
class RawTemporaryDir : public QTemporaryDir {
public:
    ~RawTemporaryDir();
};

}  // namespace zoravi::test
