// The embedded style data: tokens and role queries, the merge of the appearance file, the fatal checks of the
// first file, and every value the program reads parsing in every theme.
#include "fatal_run.h"
#include "resources/resources.h"
#include "support/test_main.h"
#include "ui_theme/style_data.h"
#include "ui_theme/style_values.h"
#include "ui_theme/theme.h"

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi::ui_theme;
using namespace zoravi::ui_theme::website;

namespace {

// everyReadValueParses walks this array for every theme, so a token missing from it goes unchecked
// there. The names are spelled out by hand and have to match the keys in the data exactly, because
// an unknown name yields an empty string, which that test reports as a failure.
const char* const readTokens[] = { "--custom-bg-color", "--custom-card-bg", "--custom-bg-secondary",
                                   "--custom-border-color", "--custom-text-color", "--custom-text-secondary",
                                   "--el-color-danger", "--el-color-success", "--el-color-warning",
                                   "--workspace-param-chip-focus-border" };
const char* const buttonRoles[] = { "sidebar", "parameter", "generate", "toolbar" };
// These roles are parsed in the "normal" state alone, unlike the button roles, which go through
// all four states. The merged rail, for example, has no "hover" object, so asking for more states
// here would fail on an empty one.
const char* const panelRoles[] = { "rail", "panel", "display", "header", "navbar" };
const char* const states[] = { "normal", "hover", "active", "disabled" };

// A file that can't be opened gives an empty array instead of stopping. QJsonDocument then yields
// an empty object, so the comparisons in the calling test fail and point at the missing resource.
QByteArray readResource(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// WriteOnly truncates an existing file, and the QFile destructor flushes and closes it on return,
// so the complete content is on disk before the caller hands the path to a loader.
void writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
}

// Every style value the widgets read of one state, through the parsers that read it.
void parseState(const QJsonObject& state, const QString& where)
{
    // The results are thrown away because the call itself is the check: a value outside the
    // supported subset stops the process with a fatal message. A missing member turns up as a
    // non-string here and fails with the theme, role and state in the message before it reaches a
    // parser.
    for (const char* key : { "background", "color", "border" }) {
        const QJsonValue value = state.value(QLatin1String(key));
        QVERIFY2(value.isString() && !value.toString().isEmpty(), qPrintable(where + QLatin1Char(' ') + key));
        representativeColor(value.toString());
        styleSheetBrush(value.toString(), QSizeF(120, 36));
    }
    // isDouble() accepts JSON numbers and nothing else, so a width written as "1" in quotes fails.
    // Opacity below is the opposite case: it is stored as a string such as "0.65" and has to
    // convert to a number.
    QVERIFY2(state.value(QLatin1String("borderWidth")).isDouble(), qPrintable(where));
    QVERIFY2(state.value(QLatin1String("fontWeight")).isDouble(), qPrintable(where));
    bool ok = false;
    state.value(QLatin1String("opacity")).toString().toDouble(&ok);
    QVERIFY2(ok, qPrintable(where + QLatin1String(" opacity")));
    const QString shadow = state.value(QLatin1String("shadow")).toString();
    QVERIFY2(!shadow.isEmpty(), qPrintable(where + QLatin1String(" shadow")));
    // The word "none" stands for no shadow and has no lengths to count. Other values are split at
    // top-level commas, so the commas inside rgba(...) don't cut a layer in two, and each layer
    // needs at least two px lengths. A layer like "0px 4px 12px rgba(0, 0, 0, 0.1)" has three and
    // passes.
    if (shadow != QLatin1String("none")) {
        for (const QString& layer : splitTopLevel(shadow))
            QVERIFY2(layer.count(QLatin1String("px")) >= 2, qPrintable(where + QLatin1String(" shadow ") + layer));
    }
}

}  // namespace

// Qt Test runs the private slots as test functions, and a slot named with the suffix _data fills
// the table of rows for the slot of the same name. Renaming one of such a pair means renaming the
// other.
class StyleDataTest : public QObject {
    Q_OBJECT

private slots:
    void tokens()
    {
        const QString cyberBackground =
            QStringLiteral("linear-gradient(135deg, #0f1419 0%, #1a1a2e 20%, #16213e 50%, #0f3460 100%)");
        QCOMPARE(token("--custom-bg-color", Cyber), cyberBackground);
        // Index 7 lies past the last theme, and the lookup is expected to answer with Cyber's data
        // instead of failing.
        QCOMPARE(token("--custom-bg-color", 7), cyberBackground);
        QCOMPARE(token("--custom-bg-color", Dark), QStringLiteral("#141414"));
        QCOMPARE(token("--workspace-param-chip-focus-border", Light), QStringLiteral("#4b80ff"));
        // An unknown token name is not fatal: it gives an empty string, which is what lets
        // everyReadValueParses detect a missing token by testing for emptiness.
        QCOMPARE(token("--no-such-token", Cyber), QString());
    }

    void roleQueries()
    {
        // The first file does define a hover state for rail, as mergeOfTheResources checks. It is
        // gone here because the appearance file's rail replaced the whole role. A missing state
        // and an unknown role both come back as an empty object.
        QVERIFY(roleValue(QStringLiteral("rail"), QStringLiteral("hover"), Cyber).isEmpty());
        QVERIFY(roleValue(QStringLiteral("nosuchrole"), QStringLiteral("normal"), Cyber).isEmpty());
        // "input" only lives in the first file and is not overridden.
        QVERIFY(roleValue(QStringLiteral("input"), QStringLiteral("normal"), Cyber).contains(QLatin1String("background")));
        const QJsonObject generate = roleValue(QStringLiteral("generate"), QStringLiteral("normal"), Cyber);
        QCOMPARE(generate.value(QLatin1String("background")).toString(), QStringLiteral("rgb(0, 122, 255)"));
        QCOMPARE(generate.value(QLatin1String("borderWidth")).toInt(), 1);
        QCOMPARE(generate.value(QLatin1String("fontWeight")).toInt(), 600);
        const QJsonObject sidebar = roleValue(QStringLiteral("sidebar"), QStringLiteral("active"), Cyber);
        QCOMPARE(sidebar.value(QLatin1String("background")).toString(),
                 QStringLiteral("linear-gradient(135deg, rgb(0, 123, 255), rgb(0, 86, 179))"));
        QCOMPARE(roleValue(QStringLiteral("parameter"), QStringLiteral("disabled"), Cyber)
                     .value(QLatin1String("opacity")).toString(), QStringLiteral("0.65"));
    }

    // The appearance file replaces whole roles and the composite; the resources themselves show it.
    void mergeOfTheResources()
    {
        // This reads the raw first file, before any merge, and finds the hover state that
        // roleQueries no longer sees. Together the two tests prove that a role is replaced as a
        // whole and not blended state by state.
        const QJsonObject first = QJsonDocument::fromJson(readResource(zoravi::resources::websiteThemes)).object();
        QVERIFY(first.value(QLatin1String("themes")).toObject().value(QLatin1String("cyber")).toObject()
                    .value(QLatin1String("roles")).toObject().value(QLatin1String("rail")).toObject()
                    .contains(QLatin1String("hover")));
        QCOMPARE(themeObject(Light).value(QLatin1String("composite")).toObject().value(QLatin1String("pageColor")).toString(),
                 QStringLiteral("#f3f5fa"));
        const QJsonObject girl = themeObject(Girl).value(QLatin1String("composite")).toObject();
        QCOMPARE(girl.value(QLatin1String("decorations")).toArray().size(), 28);
        QVERIFY(girl.value(QLatin1String("glaze")).toString().startsWith(QLatin1String("radial-gradient(circle at 20% 20%")));
        // An index of -1 stands for the theme that is current at the time of the call.
        QCOMPARE(themeObject(-1), themeObject(currentTheme()));
    }

    // Runs the merge on files written to a temporary directory, so the rules can be tried with
    // small, deliberately incomplete input. The directory is deleted with its object at the end of
    // the test, so the loads have to happen before that.
    void mergeRules()
    {
        QTemporaryDir dir;
        const QJsonObject themes = QJsonDocument::fromJson(readResource(zoravi::resources::websiteThemes)).object();
        const QString themesPath = dir.filePath(QStringLiteral("themes.json"));
        writeFile(themesPath, QJsonDocument(themes).toJson());

        // Broken appearance JSON leaves the first file's roles and composites.
        const QString broken = dir.filePath(QStringLiteral("broken.json"));
        writeFile(broken, "{ not json");
        const QJsonObject unchanged = loadDefinitionsFrom(themesPath, broken);
        // The loader returns the inner "themes" object, not the document root, hence the extra
        // lookup on the expected side. Unreadable appearance JSON is tolerated, while an absent
        // appearance file is fatal, as the rows of fatalDefinitions show.
        QCOMPARE(unchanged, themes.value(QLatin1String("themes")).toObject());

        // A theme without "composite" in the appearance file loses its composite; a role replaces as a whole.
        const QString appearance = dir.filePath(QStringLiteral("appearance.json"));
        // Names a single theme, a single role and a single state, so the checks below can tell
        // three outcomes apart: rail shrinks to "normal", roles not mentioned such as sidebar
        // survive, and the tokens stay as the first file has them.
        writeFile(appearance, "{\"themes\":{\"dark\":{\"roles\":{\"rail\":{\"normal\":{\"background\":\"#000000\"}}}}}}");
        const QJsonObject merged = loadDefinitionsFrom(themesPath, appearance);
        const QJsonObject dark = merged.value(QLatin1String("dark")).toObject();
        QVERIFY(!dark.contains(QLatin1String("composite")));
        const QJsonObject rail = dark.value(QLatin1String("roles")).toObject().value(QLatin1String("rail")).toObject();
        QCOMPARE(rail.keys(), QStringList { "normal" });
        QVERIFY(dark.value(QLatin1String("roles")).toObject().contains(QLatin1String("sidebar")));
        QCOMPARE(dark.value(QLatin1String("tokens")), themes.value(QLatin1String("themes")).toObject()
                     .value(QLatin1String("dark")).toObject().value(QLatin1String("tokens")));
    }

    void fatalDefinitions_data()
    {
        QTest::addColumn<int>("themeCount");
        QTest::addColumn<bool>("themesFile");
        QTest::addColumn<bool>("appearanceFile");
        QTest::addColumn<QByteArray>("message");
        // The rows with five and seven themes sit directly on both sides of the accepted count of
        // six, so a check that only tested for too few or too many would be caught.
        QTest::newRow("five themes") << 5 << true << true << QByteArray("Invalid embedded website theme definitions");
        QTest::newRow("seven themes") << 7 << true << true << QByteArray("Invalid embedded website theme definitions");
        QTest::newRow("no themes file") << 6 << false << true << QByteArray("Missing embedded website theme definitions");
        QTest::newRow("no appearance file") << 6 << true << false << QByteArray("Missing website appearance definitions");
        // The empty message marks the row that must survive. It shows that the generated files are
        // acceptable in themselves, so the other rows fail because of the one thing they change.
        QTest::newRow("complete") << 6 << true << true << QByteArray();
    }
    void fatalDefinitions()
    {
        QFETCH(int, themeCount);
        QFETCH(bool, themesFile);
        QFETCH(bool, appearanceFile);
        QFETCH(QByteArray, message);
        QTemporaryDir dir;
        QJsonObject themes;
        // The names are made up, theme0 to theme5 in the complete row, which still survives. The
        // check on the definitions therefore depends on how many themes there are and not on what
        // they are called.
        for (int i = 0; i < themeCount; ++i)
            themes.insert(QStringLiteral("theme%1").arg(i), QJsonObject());
        const QString themesPath = dir.filePath(QStringLiteral("themes.json"));
        const QString appearancePath = dir.filePath(QStringLiteral("appearance.json"));
        if (themesFile)
            writeFile(themesPath, QJsonDocument(QJsonObject { { "themes", themes } }).toJson());
        // An empty object is enough to get past the appearance check: the file has to exist, but
        // it need not override anything. Where a file is not written, its path is still passed on
        // and points to nothing.
        if (appearanceFile)
            writeFile(appearancePath, "{}");
        // A fatal stop ends the process it happens in, so the load goes through the helper, which
        // reports back whether the run survived and what it wrote to its error output.
        const zoravi::test::FatalRun run =
            zoravi::test::runFatalHelper({ "definitions", themesPath, appearancePath });
        if (message.isEmpty()) {
            QVERIFY2(run.survived, run.errorOutput.constData());
        } else {
            QVERIFY(!run.survived);
            QVERIFY2(run.errorOutput.contains(message), run.errorOutput.constData());
        }
    }

    // Every member the program reads, in every theme, goes through the parser that reads it, so a data mistake
    // shows here and not in some later widget.
    void everyReadValueParses()
    {
        for (int theme = 0; theme < themeCount; ++theme) {
            const QString name = themeName(theme);
            for (const char* tokenName : readTokens) {
                const QString value = token(tokenName, theme);
                QVERIFY2(!value.isEmpty(), qPrintable(name + QLatin1Char(' ') + QLatin1String(tokenName)));
                // All three conversions are tried because the widgets may need a token as a single
                // colour, as style-sheet text or as a brush. The results don't matter; an
                // unsupported value would end the run here.
                representativeColor(value);
                styleSheetBrush(value, QSizeF(300, 200));
                brush(value, QSizeF(300, 200));
            }
            for (const char* role : buttonRoles) {
                for (const char* state : states)
                    parseState(roleValue(QLatin1String(role), QLatin1String(state), theme),
                               name + QLatin1Char(' ') + QLatin1String(role) + QLatin1Char(' ') + QLatin1String(state));
            }
            for (const char* role : panelRoles)
                parseState(roleValue(QLatin1String(role), QStringLiteral("normal"), theme),
                           name + QLatin1Char(' ') + QLatin1String(role));

            const QJsonObject composite = themeObject(theme).value(QLatin1String("composite")).toObject();
            // The image is a scratch surface whose pixels are not examined. Painting makes the
            // glaze layers go through the brush parser, and a theme without a glaze passes because
            // an empty layer list paints nothing.
            QImage image(64, 48, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter painter(&image);
            paintLayers(&painter, QRectF(image.rect()), composite.value(QLatin1String("glaze")).toString());
            painter.end();
            // Only Girl's pageBackground is parsed here, so a page background added to another
            // theme's composite is not covered by this test.
            if (theme == Girl)
                styleSheetBrush(composite.value(QLatin1String("pageBackground")).toString(), QSizeF(300, 200));
            // A theme without decorations yields an empty array and skips the loop. For the
            // others, QImage is null if the asset is missing or can't be decoded, and an entry
            // without an "asset" name leaves just the folder path, which fails the same way.
            for (const QJsonValue& decoration : composite.value(QLatin1String("decorations")).toArray()) {
                const QString asset = decoration.toObject().value(QLatin1String("asset")).toString();
                QVERIFY2(!QImage(zoravi::resources::themeFolder + asset).isNull(), qPrintable(asset));
            }
        }
    }

    // The decoration artwork has the sizes the placements assume and a soft shape on a transparent field.
    void decorationImages_data()
    {
        QTest::addColumn<QString>("asset");
        QTest::addColumn<QSize>("size");
        QTest::newRow("fire") << "decorations/girl-fire.png" << QSize(232, 260);
        QTest::newRow("orb") << "decorations/girl-orb.png" << QSize(216, 216);
        QTest::newRow("petal") << "decorations/girl-petal.png" << QSize(240, 224);
        QTest::newRow("petal wide") << "decorations/girl-petal-wide.png" << QSize(256, 232);
        QTest::newRow("spark") << "decorations/girl-spark.png" << QSize(208, 208);
    }
    void decorationImages()
    {
        QFETCH(QString, asset);
        QFETCH(QSize, size);
        const QImage image(zoravi::resources::themeFolder + asset);
        QCOMPARE(image.size(), size);
        // The corner pixel must be fully transparent and the centre nearly opaque, with an alpha
        // above 200 of 255. For the 232 by 260 fire image the centre is pixel (116, 130). An image
        // saved on a solid background fails at the corner, an empty one at the centre.
        QVERIFY(image.hasAlphaChannel());
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
        QVERIFY(image.pixelColor(size.width() / 2, size.height() / 2).alpha() > 200);
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the moc output has to be included below it for
// the meta-object code to be compiled in.
ZORAVI_TEST_MAIN(StyleDataTest)
#include "tst_style_data.moc"
