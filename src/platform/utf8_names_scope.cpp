#include "platform/utf8_names_scope.h"

namespace zoravi::platform {
namespace {

// Made once and never freed: it is only read, by any thread. C.UTF-8 is built into the C library (glibc 2.35 on);
// without it the thread keeps its locale and non-ASCII names stay refused rather than garbled.
locale_t utf8Ctype()
{
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return utf8;
}

}  // namespace

Utf8NamesScope::Utf8NamesScope()
{
    if (const locale_t utf8 = utf8Ctype())
        m_previous = ::uselocale(utf8);
}

Utf8NamesScope::~Utf8NamesScope()
{
    if (m_previous)
        ::uselocale(m_previous);
}

}  // namespace zoravi::platform
