/*
 * Probes two embedded paths, icon and logo; theme files go unchecked.
 */
#include "resources/resources.h"

#include <QFile>

namespace zoravi::resources {

bool assetsAvailable()
{
    return QFile::exists(appIcon) && QFile::exists(logo);
}

}  // namespace zoravi::resources
