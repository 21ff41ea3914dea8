/*
 * Gives widgets their roles and keeps sheet, border and effect in step with size, state and theme.
 * Control runs from observeTree or refreshRoles through roleFor to bindRole, which hangs one
 * Binding on the widget as its child and event filter. From then on hover and button state lead to
 * updateEffects, size and visibility changes to apply, and theme changes to schedule, which queues
 * a single apply for a later event-loop turn. applyPending runs such queued applies early. Binding
 * and TreeObserver are found again by their object names, which is what prevents a second one.
 */
#include "ui_theme/role_binding.h"

#include "ui_theme/composite_layer.h"
#include "ui_theme/controller.h"
#include "ui_theme/role_sheets.h"
#include "ui_theme/style_data.h"
#include "ui_theme/style_values.h"
#include "ui_theme/surface_effect.h"
#include "ui_theme/surface_overlays.h"
#include "ui_theme/theme.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QEnterEvent>
#include <QGraphicsView>
#include <QJsonObject>
#include <QLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QMouseEvent>
#include <QRadioButton>
#include <QTimer>
#include <QToolBar>

namespace zoravi::ui_theme::website {
namespace {

const char* const bindingName = "websiteThemeBinding";
const char* const observerName = "websiteThemeTreeObserver";
const char* const transparentViewSheet = "QGraphicsView{background:transparent;border:0;}";

// Tests the widget itself as well as its ancestors, so refreshRoles leaves out the dialog along
// with its contents.
bool insideAccountDialog(const QWidget* widget)
{
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (w->objectName() == QLatin1String("accountDialog"))
            return true;
    }
    return false;
}

// Exclusions come first, then primaries, then place: a primary button is "generate" even in the
// title bar or the rail.
QString buttonRole(const QAbstractButton* button)
{
    const QString name = button->objectName();
    if (name.startsWith(QLatin1String("qt_")) || name == QLatin1String("accountClose")
        || button->property("accountLink").toBool())
        return QString();
    static const QStringList primaries { "startConversionButton", "fabricBoardGenerateButton", "imageCompareStartButton",
                                         "patternSearchButton",   "recolorExport",             "accountSignIn" };
    if (primaries.contains(name) || button->property("websitePrimary").toBool())
        return QStringLiteral("generate");
    // Walks outwards, so the nearest deciding ancestor wins: a button in a tool bar inside
    // workflowRail becomes "toolbar", not "sidebar". A button within a line edit or spin box is
    // part of that control and gets no role.
    for (const QWidget* ancestor = button->parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
        if (qobject_cast<const QLineEdit*>(ancestor) || qobject_cast<const QAbstractSpinBox*>(ancestor))
            return QString();
        const QString ancestorName = ancestor->objectName();
        if (ancestorName == QLatin1String("titleBar") || ancestorName == QLatin1String("roundedDialogTitleBar"))
            return QString();
        if (ancestorName == QLatin1String("workflowRail"))
            return QStringLiteral("sidebar");
        if (qobject_cast<const QToolBar*>(ancestor))
            return QStringLiteral("toolbar");
    }
    return QStringLiteral("parameter");
}

// As a child of its target it is deleted with it, so the raw m_target pointer holds for the
// binding's whole life.
class Binding : public QObject {
public:
    Binding(QWidget* target, const QString& role)
        : QObject(target)
        , m_target(target)
        , m_role(role)
    {
        setObjectName(QLatin1String(bindingName));
    }
    ~Binding() override = default;

    bool isPending() const { return m_pending; }
    // With the flag cleared, the timer that schedule has already queued does nothing when it
    // fires, so applyPending does not cause a second apply.
    void takePending() { m_pending = false; }

    void apply()
    {
        if (m_busy)
            return;
        // setStyleSheet below sends a StyleChange back into eventFilter; without this flag each
        // apply would queue the next one.
        m_busy = true;
        // Cuts off the rules of the previous run so that they do not pile up: own sheet A with old
        // rules R1 reads A+R1, is cut back to A and becomes A+R2. If the sheet was replaced
        // meanwhile and no longer ends in R1, the whole of it counts as the widget's own.
        QString own = m_target->styleSheet();
        if (!m_appended.isEmpty() && own.endsWith(m_appended))
            own.chop(m_appended.size());
        const RoleRules rules = composeRoleRules(m_target, m_role, own);
        m_radius = rules.radius;
        m_appended = rules.text;
        const QString sheet = own + m_appended;
        // Setting a sheet polishes the widget and its children again, so an unchanged one is not
        // set.
        if (sheet != m_target->styleSheet())
            m_target->setStyleSheet(sheet);
        const QVariant margins = m_target->property("themeLayoutMargins");
        if (m_target->layout() && margins.isValid())
            m_target->layout()->setContentsMargins(margins.value<QMargins>());
        if (qobject_cast<QMainWindow*>(m_target))
            m_target->setPalette(palette(currentThemeId));
        // Must follow the assignment of m_radius, which the borders and the effect are given.
        updateEffects();
        m_target->update();
        m_busy = false;
    }

    void updateEffects()
    {
        if (auto* button = qobject_cast<QAbstractButton*>(m_target)) {
            // The first match wins: a disabled button that is also checked is "disabled", and a
            // checked one under the mouse is "active", not "hover". The ranking agrees with the
            // order of the rules in roleStateSheet.
            const char* state = !button->isEnabled()                          ? "disabled"
                : (button->isChecked() || button->isDown())                   ? "active"
                : m_hovered                                                   ? "hover"
                                                                              : "normal";
            const QJsonObject o = roleValue(m_role, QLatin1String(state));
            const double opacity = o.value(QLatin1String("opacity")).toString(QStringLiteral("1")).toDouble();
            const double width = o.value(QLatin1String("borderWidth")).toDouble(1);
            applyButtonBorder(button, parseColor(o.value(QLatin1String("border")).toString()), width, m_radius);
            applySurfaceEffect(button, o.value(QLatin1String("shadow")).toString(), m_radius, width, opacity);
            return;
        }
        const bool display = m_role == QLatin1String("display");
        // surfaceRules makes the sheet border of these three roles transparent, so their visible
        // border comes from here. The fallback width of 2 for rail and panel has to match the one
        // there; other roles keep the sheet's border.
        if (display || m_role == QLatin1String("rail") || m_role == QLatin1String("panel")) {
            const double width = display
                ? 1.0
                : roleValue(m_role, QStringLiteral("normal")).value(QLatin1String("borderWidth")).toDouble(2);
            applyPanelBorder(m_target, parseColor(token("--custom-border-color")), width, m_radius);
        }
    }

    void schedule()
    {
        if (m_pending)
            return;
        // Further calls before the timer fires are absorbed, so a burst of changes costs one
        // apply. The binding is the timer's context, so nothing runs once the widget is gone.
        m_pending = true;
        QTimer::singleShot(0, this, [this] {
            if (!m_pending)
                return;
            m_pending = false;
            apply();
        });
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_target)
            return false;
        switch (event->type()) {
        case QEvent::Enter:
            m_hovered = true;
            updateEffects();
            break;
        case QEvent::Leave:
            m_hovered = false;
            updateEffects();
            break;
        case QEvent::MouseMove:
            // While a mouse button is held, moves from outside the widget arrive here too, so the
            // position decides whether it still counts as hovered.
            m_hovered = m_target->rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint());
            updateEffects();
            break;
        case QEvent::Show:
        case QEvent::Resize:
        case QEvent::EnabledChange:
            // The rules depend on the widget's size, so a resize needs new ones. Outside a theme
            // switch they are applied at once; during one they are queued, to be merged or run by
            // applyPending.
            if (controller()->isSwitching())
                schedule();
            else
                apply();
            break;
        case QEvent::StyleChange:
            // A sheet set from elsewhere may have dropped the appended rules; the queued apply
            // adds them again. Changes made by apply itself are ignored through m_busy.
            if (!m_busy && !m_pending)
                schedule();
            break;
        default:
            break;
        }
        return false;
    }

private:
    QWidget* m_target;
    QString m_role;
    QString m_appended;
    double m_radius = 12;
    bool m_busy = false;
    bool m_pending = false;
    bool m_hovered = false;
};

class TreeObserver : public QObject {
public:
    explicit TreeObserver(QObject* root)
        : QObject(root)
        , m_root(root)
    {
        setObjectName(QLatin1String(observerName));
    }
    ~TreeObserver() override = default;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Widgets added since the last show get their roles here; those already bound are passed
        // over by bindRole.
        if (watched == m_root && event->type() == QEvent::Show) {
            if (auto* widget = qobject_cast<QWidget*>(m_root))
                refreshRoles(widget);
        }
        return false;
    }

private:
    QObject* m_root;
};

Binding* bindingOf(const QWidget* widget)
{
    // Binding has no Q_OBJECT, so qobject_cast cannot recognise it. The search stops at direct
    // children, or the binding of a nested widget would be taken for this one's.
    return dynamic_cast<Binding*>(widget->findChild<QObject*>(QLatin1String(bindingName), Qt::FindDirectChildrenOnly));
}

}  // namespace

QString roleFor(const QWidget* widget)
{
    if (qobject_cast<const QMainWindow*>(widget))
        return QStringLiteral("page");
    const QString name = widget->objectName();
    if (name == QLatin1String("recolorDialog") || name == QLatin1String("accountCard"))
        return QStringLiteral("page");
    if (name == QLatin1String("workspaceCard"))
        return QStringLiteral("display");
    if (name == QLatin1String("workflowRail"))
        return QStringLiteral("rail");
    if (name == QLatin1String("workflowPanel") || name == QLatin1String("recolorControls"))
        return QStringLiteral("panel");
    if (name == QLatin1String("folderGalleryHeader"))
        return QStringLiteral("header");
    if (name == QLatin1String("titleBar") || qobject_cast<const QToolBar*>(widget))
        return QStringLiteral("navbar");
    if (qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QComboBox*>(widget)
        || qobject_cast<const QAbstractSpinBox*>(widget)) {
        // The line edit inside a spin box or an editable combo box gets no role, since the outer
        // control already is the field.
        const QWidget* parent = widget->parentWidget();
        if (qobject_cast<const QAbstractSpinBox*>(parent) || qobject_cast<const QComboBox*>(parent))
            return QString();
        return QStringLiteral("field");
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        // Check boxes and radio buttons are QAbstractButtons too and would otherwise end up as
        // "parameter" in buttonRole.
        if (qobject_cast<const QCheckBox*>(widget) || qobject_cast<const QRadioButton*>(widget)
            || name == QLatin1String("accountAvatarButton"))
            return QString();
        return buttonRole(button);
    }
    return QString();
}

void refreshRoles(QWidget* root)
{
    if (!root)
        return;
    for (QAbstractScrollArea* area : root->findChildren<QAbstractScrollArea*>()) {
        area->viewport()->setAutoFillBackground(false);
        // This runs at every show, so the sheet is compared first to spare the view a needless
        // polish.
        if (qobject_cast<QGraphicsView*>(area) && area->styleSheet() != QLatin1String(transparentViewSheet))
            area->setStyleSheet(QLatin1String(transparentViewSheet));
    }
    // findChildren leaves out the root itself, so it is put in by hand.
    QList<QWidget*> widgets { root };
    widgets += root->findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        if (insideAccountDialog(widget))
            continue;
        const QString role = roleFor(widget);
        if (!role.isEmpty())
            bindRole(widget, role);
    }
    if (qobject_cast<QMainWindow*>(root))
        installCompositeLayers(root);
}

void bindRole(QWidget* widget, const QString& role)
{
    if (bindingOf(widget))
        return;
    auto* binding = new Binding(widget, role);
    // Has to be set before apply: the rules select by [websiteRole="…"], and a later property
    // change would not make Qt match the sheet again.
    widget->setProperty("websiteRole", role);
    widget->installEventFilter(binding);
    QObject::connect(controller(), &Controller::changed, binding, [binding] { binding->schedule(); });
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        const auto effects = [binding] { binding->updateEffects(); };
        QObject::connect(button, &QAbstractButton::toggled, binding, effects);
        QObject::connect(button, &QAbstractButton::pressed, binding, effects);
        QObject::connect(button, &QAbstractButton::released, binding, effects);
    }
    binding->apply();
    if (role == QLatin1String("display"))
        installSmoothSurface(widget);
}

void observeTree(QObject* root)
{
    // The observer is installed once per root, but each call queues a refresh, which also reaches
    // widgets created later in the current turn.
    if (!root->findChild<QObject*>(QLatin1String(observerName), Qt::FindDirectChildrenOnly))
        root->installEventFilter(new TreeObserver(root));
    QTimer::singleShot(0, root, [root] {
        if (auto* widget = qobject_cast<QWidget*>(root))
            refreshRoles(widget);
    });
}

void applyPending(QWidget* root)
{
    QList<QWidget*> widgets { root };
    widgets += root->findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        if (Binding* binding = bindingOf(widget); binding && binding->isPending()) {
            binding->takePending();
            binding->apply();
        }
    }
}

}  // namespace zoravi::ui_theme::website
