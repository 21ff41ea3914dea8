#include "support/blocked_pipe.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zoravi::test {

BlockedPipe::BlockedPipe(const QString& path)
    : path(path)
    , made(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0)
{
}

BlockedPipe::~BlockedPipe()
{
    release();
}

bool BlockedPipe::waitForReader(int timeoutMs)
{
    // Opening the writing end without blocking succeeds only while a reader has the pipe open; holding it open
    // without writing keeps that reader waiting for data.
    QElapsedTimer clock;
    clock.start();
    while (writer < 0 && clock.elapsed() < timeoutMs) {
        writer = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0)
            QThread::msleep(5);
    }
    return writer >= 0;
}

void BlockedPipe::release()
{
    if (!made)
        return;
    made = false;
    // A writing end of our own frees readers still waiting in open(); with the name gone nobody opens it anew, and
    // once every writing end is closed each reader reads the end of the file.
    const int both = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ::unlink(QFile::encodeName(path).constData());
    if (writer >= 0) {
        ::close(writer);
        writer = -1;
    }
    if (both >= 0)
        ::close(both);
}

}  // namespace zoravi::test
