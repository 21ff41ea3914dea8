/*
 * Registers itself with QDesktopServices for one scheme and collects the opened URLs in order of
 * arrival.
 */
#include "support/url_catcher.h"

#include <QDesktopServices>

namespace zoravi::test {

UrlCatcher::UrlCatcher(const QString& scheme) : scheme(scheme)
{
    // Qt finds the slot by this name, so renaming open() means changing the string too.
    QDesktopServices::setUrlHandler(scheme, this, "open");
}

UrlCatcher::~UrlCatcher()
{
    QDesktopServices::unsetUrlHandler(scheme);
}

void UrlCatcher::open(const QUrl& url)
{
    urls.append(url);
}

}  // namespace zoravi::test
