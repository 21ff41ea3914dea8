// WeChat's answers during QR sign-in, as the flow reads every body it accepts: the sign-in page searched for the QR
// code id, the QR image (PNG or JPEG within the side limit only) and the long-poll answer. The first byte picks the
// reader; each gets no more than the flow reads for that step.
#include "encoded_image.h"
#include "fuzz_driver.h"

#include "account/wechat_flow.h"

#include <QRegularExpression>

#include <cstdlib>

using namespace zoravi;

namespace {

bool wholeMatch(const QString& pattern, const QString& text)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(text).hasMatch();
}

}  // namespace

ZORAVI_FUZZ_SEEDS(wechat_sign_in)
{
    return {
        QByteArray(1, '\0')
            + "<html><body><img class=\"qrcode lightBorder\" src=\"/connect/qrcode/071aB-c_d9EfGh12\" /></body></html>",
        QByteArray(1, '\0') + "<a href='/connect/qrcode/abcdefgh?t=1'></a><img src=\"/connect/qrcode/x\">",
        QByteArray(1, '\1') + fuzz::encodedImage("PNG", { 43, 43 }),
        QByteArray(1, '\1') + fuzz::encodedImage("JPEG", { 40, 24 }),
        QByteArray(1, '\1') + fuzz::encodedImage("BMP", { 9, 5 }),
        QByteArray(1, '\2') + "window.wx_errcode=408;window.wx_code='';",
        QByteArray(1, '\2') + "window.wx_errcode = 405 ;\nwindow.wx_code = \"0a1B2c3D_-4e5F\" ;",
        QByteArray(1, '\2') + "wx_errcode=404;",
    };
}

ZORAVI_FUZZ_TARGET(wechat_sign_in)(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size - 1 > std::size_t(account::WechatFlow::MaxPageBytes))
        return 0;
    const QByteArray body(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    switch (data[0] % 3) {
    case 0: {
        const QString id = account::wechatQrId(body);
        // The id becomes a path segment of the next request.
        if (!id.isEmpty() && !wholeMatch(QStringLiteral("[A-Za-z0-9_-]{8,128}"), id))
            std::abort();
        break;
    }
    case 1: {
        const account::WechatQrImage qr = account::decodeWechatQrImage(body);
        if (!qr.image.isNull()
            && (!qr.acceptable || qr.image.width() > account::WechatFlow::MaxImageSide
                || qr.image.height() > account::WechatFlow::MaxImageSide))
            std::abort();
        break;
    }
    default: {
        if (body.size() > account::WechatFlow::MaxPollBytes)
            return 0;
        const account::WechatPollAnswer answer = account::readWechatPoll(body);
        if (answer.status < 0 || answer.status > 999)
            std::abort();
        // The code goes to the account service as it is.
        if (!answer.authorizationCode.isEmpty()
            && !wholeMatch(QStringLiteral("[A-Za-z0-9_-]{8,256}"), answer.authorizationCode))
            std::abort();
        break;
    }
    }
    return 0;
}
