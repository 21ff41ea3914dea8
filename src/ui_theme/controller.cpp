/*
 * Creates the application's theme controller on demand, loads the saved theme and carries out a
 * switch. setTheme stores the new id, requests saving, applies sheet and palette, and then emits
 * changed, so that hooks already read the new theme. Role styles are refreshed last, while the
 * windows are still frozen.
 */
#include "ui_theme/controller.h"

#include "ui_theme/role_binding.h"
#include "ui_theme/rounded_popup.h"
#include "ui_theme/style_sheets.h"
#include "ui_theme/theme.h"
#include "ui_theme/theme_settings_writer.h"

#include <QApplication>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <QWidget>

namespace zoravi::ui_theme {
namespace {

const char* const controllerName = "zoraviThemeController";

QString resolveSettingsPath(const QString& given)
{
    if (!given.isEmpty())
        return given;
    const QString fromEnvironment = qEnvironmentVariable("ZORAVI_APPEARANCE_SETTINGS");
    // A variable that is set but empty counts as unset.
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/appearance.ini");
}

}  // namespace

Controller::Controller(QObject* parent, QString settingsPath)
    : QObject(parent)
    , m_settingsPath(resolveSettingsPath(settingsPath))
{
    // Stays in force when the file is unusable or has no theme entry.
    QString saved = QStringLiteral("cyber");
    if (isUsableSettingsFile(m_settingsPath)) {
        const QSettings settings(m_settingsPath, QSettings::IniFormat);
        saved = settings.value(QStringLiteral("appearance/theme"), saved).toString();
    } else {
        qWarning("%s", qUtf8Printable(QStringLiteral("外观设置文件不是普通文件，已忽略：%1").arg(m_settingsPath)));
    }
    m_theme = themeFromName(saved);
    m_writer = new ThemeSettingsWriter(m_settingsPath, this);
    connect(m_writer, &ThemeSettingsWriter::saved, this, &Controller::settingsSaved);
    apply();
}

void Controller::apply()
{
    installPassiveInputGuard();
    installRoundedMenus();
    qApp->setProperty("zoraviTheme", themeName(m_theme));
    qApp->setStyleSheet(styleSheet(m_theme));
    QApplication::setPalette(palette(m_theme));
}

void Controller::setTheme(int theme)
{
    if (theme == currentThemeId || theme == m_theme)
        return;
    // Going through the name leaves m_theme with an id that themeFromName returns, just as after
    // loading.
    m_theme = themeFromName(themeName(theme));
    m_writer->request(themeName(m_theme));

    // Freeze the visible windows so that sheet, palette and role styles appear in one repaint.
    QList<QPointer<QWidget>> frozen;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // Windows whose updates were already off are not recorded, so the end of the switch does
        // not turn them on against the code that disabled them. The guarded pointers cover windows
        // deleted by a changed handler.
        if (window->updatesEnabled()) {
            frozen.append(window);
            window->setUpdatesEnabled(false);
        }
    }
    m_switching = true;
    apply();
    emit changed();
    // Windows with a parent are reached through their parent's tree.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->parent()) {
            website::refreshRoles(window);
            website::applyPending(window);
        }
    }
    m_switching = false;
    for (const QPointer<QWidget>& window : frozen) {
        if (window)
            window->setUpdatesEnabled(true);
    }
}

Controller* controller()
{
    // Without an application object there is no parent to own the controller, and callers get
    // null.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return nullptr;
    if (auto* existing = app->findChild<Controller*>(QLatin1String(controllerName), Qt::FindDirectChildrenOnly))
        return existing;
    auto* created = new Controller(app, QString());
    created->setObjectName(QLatin1String(controllerName));
    return created;
}

void installThemeHook(QWidget* widget, std::function<void()> apply)
{
    // The widget is the connection's context, so the hook ends with it and the captured pointer is
    // not used afterwards.
    QObject::connect(controller(), &Controller::changed, widget, [widget, apply] {
        apply();
        widget->setPalette(palette(currentThemeId));
        widget->update();
    });
    apply();
    widget->setPalette(palette(currentThemeId));
    widget->update();
    // Needed for this first run only; on a later switch setTheme refreshes the roles window by
    // window.
    website::refreshRoles(widget);
    website::observeTree(widget);
}

}  // namespace zoravi::ui_theme

#include "moc_controller.cpp"
