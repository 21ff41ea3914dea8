// The thread that decodes one file for the image preview controller, forwarding progressive bands as they come.
#pragma once

#include "imaging/preview.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <QThread>

namespace zoravi {

class ImportWorker : public QThread {
    Q_OBJECT

public:
    ImportWorker(const QString& path, QObject* parent);

signals:
    void progressiveBand(const QImage& band, int y, const QSize& previewSize);
    // Also for failed and cancelled decodes.
    void loaded(const zoravi::Preview& preview);

protected:
    void run() override;

private:
    QString m_path;
};

}  // namespace zoravi
