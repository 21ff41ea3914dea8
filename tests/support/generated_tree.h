// Large folder trees made quickly for tests and benchmarks (empty files through open/mkdir, no Qt per entry), a
// tmpfs or a vfat image mounted for the length of a scope, and the peer listing of `find -xdev` to compare walks
// with.
#pragma once

#include <QString>
#include <QStringList>

namespace zoravi::test {

// Creates fileCount empty files below root: every folder holds filesPerFolder files and up to foldersPerFolder
// sub-folders, filled breadth-first. Names mix letter case, blanks, dots and Chinese. Returns the absolute file
// paths (unsorted), or an empty list when something could not be created.
QStringList generateTree(const QString& root, int fileCount, int filesPerFolder = 40, int foldersPerFolder = 6);

// generateTree in a child process, so that the generator's strings never sit in the caller's heap (a benchmark that
// reads its own peak memory afterwards). Call it before any thread starts. True when the tree was made.
bool generateTreeApart(const QString& root, int fileCount);
// generateTreeApart, saying so on standard output, unless root exists (a tree kept from an earlier run).
bool reuseOrGenerateTreeApart(const QString& root, int fileCount);

// Every entry below root that is not a folder and not a link to one, as `find root -xdev ! -xtype d` lists it;
// sorted in path order. Empty when find fails.
QStringList findFilesXdev(const QString& root);

// A tmpfs mounted on a folder until the scope ends (lazy unmount). Needs root.
class ScopedTmpfs {
public:
    explicit ScopedTmpfs(const QString& mountPoint);
    ~ScopedTmpfs();
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

    bool isMounted() const { return mounted; }
    QString error() const { return reason; }
    // Unmounts before the scope ends; true when it was mounted.
    bool unmount();

private:
    QString point;
    QString reason;
    bool mounted = false;
};

// A small vfat image, made with mkfs.vfat and mounted through a loop device until the scope ends. Needs root,
// loop devices and the kernel's vfat driver; error() tells which was missing.
class ScopedVfat {
public:
    explicit ScopedVfat(const QString& mountPoint);
    ~ScopedVfat();
    ScopedVfat(const ScopedVfat&) = delete;
    ScopedVfat& operator=(const ScopedVfat&) = delete;

    bool isMounted() const { return mounted; }
    QString error() const { return reason; }

private:
    QString point;
    QString reason;
    bool mounted = false;
};

}  // namespace zoravi::test
