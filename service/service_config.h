// Settings of one running service: where it listens and keeps its data, token lifetimes, limits, and the clock
// (replaceable so tests do not wait for real minutes).
#pragma once

#include "service/credentials.h"

#include <QHostAddress>
#include <QString>

#include <functional>

namespace zoravi::service {

struct ServiceConfig {
    QString dataDir;
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 47800;
    // The origin clients reach this service under (redirect targets); empty: "http://" + address + ":" + port.
    QString publicUrl;

    qint64 accessTokenSeconds = 30 * 60;
    qint64 refreshTokenSeconds = 30 * 24 * 3600;
    ScryptCost passwordCost;

    // Repeated failed sign-ins: after this many, each further attempt waits twice as long, up to the cap.
    int failuresBeforeDelay = 5;
    qint64 firstDelaySeconds = 2;
    qint64 maxDelaySeconds = 15 * 60;

    // Largest request head and body the connection layer reads at all; routes set tighter limits of their own.
    qint64 maxHeaderBytes = 16 * 1024;
    qint64 maxBodyBytes = 32 * 1024 * 1024;

    // WeChat QR sign-in: without an app id the service says that WeChat sign-in is not set up.
    QString wechatAppId;
    QString wechatQrHost = QStringLiteral("open.weixin.qq.com");
    qint64 wechatStateSeconds = 10 * 60;

    // The account that may read, start and pause the material library's metadata pass.
    qint64 materialAdminUserId = 1;

    // Seconds since the epoch.
    std::function<qint64()> now;

    QString effectivePublicUrl() const;
    qint64 currentTime() const;
};

}  // namespace zoravi::service
