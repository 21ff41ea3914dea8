/*
 * Reads two embedded JSON files and overlays the second on the first. Lookups go through
 * themeObject, which keeps the merged result for the life of the process, and then walk down by
 * key. A missing level yields an empty object, so absent data ends in an empty result instead of
 * an error.
 */
#include "ui_theme/style_data.h"

#include "resources/resources.h"
#include "ui_theme/theme.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>

namespace zoravi::ui_theme::website {

QJsonObject loadDefinitionsFrom(const QString& themesPath, const QString& appearancePath)
{
    QFile themesFile(themesPath);
    if (!themesFile.open(QIODevice::ReadOnly))
        qFatal("Missing embedded website theme definitions");
    QJsonParseError error;
    const QJsonDocument themesDocument = QJsonDocument::fromJson(themesFile.readAll(), &error);
    const QJsonObject themes = themesDocument.object().value(QLatin1String("themes")).toObject();
    // A parse error, a missing "themes" object and any count other than six all end the process
    // here, since a failed parse or lookup leaves an empty object.
    if (error.error != QJsonParseError::NoError || themes.size() != 6)
        qFatal("Invalid embedded website theme definitions");

    QJsonObject result = themes;
    QFile appearanceFile(appearancePath);
    if (!appearanceFile.open(QIODevice::ReadOnly))
        qFatal("Missing website appearance definitions");
    // The appearance file is not validated: when it does not parse it changes nothing.
    const QJsonObject appearanceThemes =
        QJsonDocument::fromJson(appearanceFile.readAll()).object().value(QLatin1String("themes")).toObject();
    for (auto it = appearanceThemes.begin(); it != appearanceThemes.end(); ++it) {
        const QJsonObject appearance = it.value().toObject();
        QJsonObject theme = result.value(it.key()).toObject();
        QJsonObject roles = theme.value(QLatin1String("roles")).toObject();
        const QJsonObject appearanceRoles = appearance.value(QLatin1String("roles")).toObject();
        // Roles are replaced whole, not state by state: if the base has "panel" with normal and
        // hover and the appearance lists only normal, hover is gone afterwards.
        for (auto role = appearanceRoles.begin(); role != appearanceRoles.end(); ++role)
            roles.insert(role.key(), role.value());
        theme.insert(QLatin1String("roles"), roles);
        // A theme named in the appearance file takes its composite settings from there alone, so
        // leaving them out removes the base ones; a theme not named keeps its own.
        if (appearance.contains(QLatin1String("composite")))
            theme.insert(QLatin1String("composite"), appearance.value(QLatin1String("composite")));
        else
            theme.remove(QLatin1String("composite"));
        result.insert(it.key(), theme);
    }
    return result;
}

QJsonObject loadDefinitions()
{
    return loadDefinitionsFrom(resources::websiteThemes, resources::websiteAppearance);
}

QJsonObject themeObject(int theme)
{
    // Loaded on the first call and shared by all later ones, so the files are read and checked
    // once.
    static const QJsonObject definitions = loadDefinitions();
    return definitions.value(themeName(theme)).toObject();
}

QString token(const char* name, int theme)
{
    return themeObject(theme).value(QLatin1String("tokens")).toObject().value(QLatin1String(name)).toString();
}

QJsonObject roleValue(const QString& role, const QString& state, int theme)
{
    return themeObject(theme)
        .value(QLatin1String("roles"))
        .toObject()
        .value(role)
        .toObject()
        .value(state)
        .toObject();
}

}  // namespace zoravi::ui_theme::website
