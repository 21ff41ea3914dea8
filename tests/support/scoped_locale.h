// Runs a stretch of a test under a chosen process locale, e.g. the POSIX one a user without LANG gets (su -, cron,
// ssh), so that what depends on the locale shows whatever locale the suite itself was started in.
#pragma once

#include <QByteArray>

namespace zoravi::test {

class ScopedLocale {
public:
    explicit ScopedLocale(const char* name);  // for every category, as setlocale(LC_ALL, name)
    ~ScopedLocale();
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

    bool valid() const { return m_valid; }  // false when the locale is not installed

private:
    QByteArray m_previous;
    bool m_valid = false;
};

}  // namespace zoravi::test
