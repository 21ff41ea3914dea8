// Test helpers for process state: a scoped environment variable and a process environment with private XDG
// folders, so that a test never touches the user's real settings, data or trash.
#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

#include <optional>

namespace zoravi::test {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    QByteArray m_name;
    std::optional<QByteArray> m_previous;
};

// The current environment with XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR below root,
// and QT_QPA_PLATFORM=offscreen.
QProcessEnvironment isolatedEnvironment(const QString& root);

}  // namespace zoravi::test
