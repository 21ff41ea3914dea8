/*
 * Swaps the whole process's C locale and restores it from a copied name, since setlocale may
 * overwrite its own string.
 */
#include "support/scoped_locale.h"

#include <clocale>

namespace zoravi::test {

ScopedLocale::ScopedLocale(const char* name)
    : m_previous(std::setlocale(LC_ALL, nullptr))
{
    m_valid = std::setlocale(LC_ALL, name) != nullptr;
}

ScopedLocale::~ScopedLocale()
{
    std::setlocale(LC_ALL, m_previous.constData());
}

}  // namespace zoravi::test
