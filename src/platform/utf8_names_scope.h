// Makes the calling thread's character conversions UTF-8 for a scope. libarchive converts entry names through the
// current locale, so under the POSIX one (LANG unset: su -, cron, ssh) a UTF-8 name does not convert; inside this
// scope names pass through as UTF-8 whatever the user's locale. Other threads keep theirs.
#pragma once

#include <locale.h>

namespace zoravi::platform {

class Utf8NamesScope {
public:
    Utf8NamesScope();
    ~Utf8NamesScope();
    Utf8NamesScope(const Utf8NamesScope&) = delete;
    Utf8NamesScope& operator=(const Utf8NamesScope&) = delete;

private:
    locale_t m_previous = nullptr;  // none when the UTF-8 locale could not be made
};

}  // namespace zoravi::platform
