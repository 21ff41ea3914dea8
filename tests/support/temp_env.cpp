/*
 * Sets one variable in this process for a scope, and builds the environment for a child process
 * while leaving this process's own variables alone.
 */
#include "support/temp_env.h"

#include <QDir>
#include <QFile>

namespace zoravi::test {

ScopedEnv::ScopedEnv(const char* name, const QByteArray& value)
    : m_name(name)
{
    // An unset variable leaves m_previous empty, which differs from one set to an empty value, so
    // the destructor knows whether to restore or to unset.
    if (qEnvironmentVariableIsSet(name))
        m_previous = qgetenv(name);
    qputenv(name, value);
}

ScopedEnv::~ScopedEnv()
{
    if (m_previous)
        qputenv(m_name.constData(), *m_previous);
    else
        qunsetenv(m_name.constData());
}

QProcessEnvironment isolatedEnvironment(const QString& root)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const struct {
        const char* name;
        const char* folder;
    } folders[] = { { "XDG_CONFIG_HOME", "config" }, { "XDG_DATA_HOME", "data" }, { "XDG_CACHE_HOME", "cache" },
                    { "XDG_RUNTIME_DIR", "runtime" } };
    for (const auto& folder : folders) {
        const QString path = root + QLatin1Char('/') + QLatin1String(folder.folder);
        QDir().mkpath(path);
        // Mode 0700 is what the XDG rules demand of a runtime folder.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        environment.insert(QLatin1String(folder.name), path);
    }
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

}  // namespace zoravi::test
