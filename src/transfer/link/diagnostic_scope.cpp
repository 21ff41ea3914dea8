/*
 * Passes diagnostic records from link code to a sink chosen per thread, removing secrets on the
 * way. DiagnosticScope swaps its sink and a fresh count into thread-local state and puts the outer
 * pair back when it ends. diagnose() reads that state, cleans the fields and calls the sink, so a
 * record made on a thread without a scope goes nowhere.
 */
#include "transfer/link/diagnostic_scope.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <utility>

namespace zoravi::transfer {

namespace {

constexpr int recordsPerScope = 64;
constexpr int messageLength = 240;

struct ThreadDiagnostics {
    DiagnosticSink sink;
    int count = 0;
};

// Each thread has its own state, so no lock is needed, but a scope must be destroyed on the thread
// that made it.
ThreadDiagnostics& current()
{
    thread_local ThreadDiagnostics state;
    return state;
}

// A field whose name says it holds a credential is dropped whole, whatever its value looks like.
bool namesSecret(const QString& key)
{
    static const QRegularExpression pattern(
        QStringLiteral("secret|token|key|passw|cert|grant|auth|signature|credential|ticket|cookie"),
        QRegularExpression::CaseInsensitiveOption);
    // Matches anywhere in the name, so harmless fields can go too: "author" contains "auth" and is
    // dropped.
    return pattern.match(key).hasMatch();
}

QJsonValue cleaned(const QJsonValue& value, int depth);

QJsonObject cleanedObject(const QJsonObject& object, int depth)
{
    QJsonObject out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!namesSecret(it.key()))
            out.insert(it.key(), cleaned(it.value(), depth + 1));
    }
    return out;
}

QJsonValue cleaned(const QJsonValue& value, int depth)
{
    // Bounds the recursion. A record's own fields are at depth 1 and each nested object or array
    // adds one; a value at depth 9 becomes null.
    if (depth > 8)
        return QJsonValue();
    if (value.isString())
        return withoutSecrets(value.toString());
    if (value.isObject())
        return cleanedObject(value.toObject(), depth);
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue& item : value.toArray())
            out.append(cleaned(item, depth + 1));
        return out;
    }
    return value;
}

}  // namespace

// The outer sink is moved out, not copied, so nested scopes must end in reverse order for each to
// restore the right one.
DiagnosticScope::DiagnosticScope(DiagnosticSink sink)
{
    ThreadDiagnostics& state = current();
    m_outerSink = std::move(state.sink);
    m_outerCount = state.count;
    state.sink = std::move(sink);
    state.count = 0;
}

DiagnosticScope::~DiagnosticScope()
{
    ThreadDiagnostics& state = current();
    state.sink = std::move(m_outerSink);
    state.count = m_outerCount;
}

void diagnose(const char* stage, QJsonObject fields)
{
    ThreadDiagnostics& state = current();
    if (!state.sink)
        return;
    // Counts before comparing: the 64th record passes and the 65th is dropped.
    if (++state.count > recordsPerScope)
        return;
    QJsonObject record = cleanedObject(fields, 0);
    // Inserted after cleaning, so the stage is kept as given and replaces a field of the same
    // name.
    record.insert(QStringLiteral("stage"), QString::fromLatin1(stage));
    try {
        state.sink(std::move(record));
    } catch (...) {
        // A collector that fails must never disturb the link that reported to it.
    }
}

QString diagnosticMessage(const QString& text)
{
    return text.left(messageLength);
}

QString withoutSecrets(const QString& text)
{
    static const QRegularExpression pem(QStringLiteral("-----BEGIN [^-]*-----.*?(-----END [^-]*-----|$)"),
                                        QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression query(QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://[^\\s?#]*)\\?[^\\s#]*"));
    static const QRegularExpression bearer(QStringLiteral("\\b(Bearer|Basic)\\s+[A-Za-z0-9._~+/=-]+"),
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression pair(
        QStringLiteral("\\b([A-Za-z_]*(?:secret|token|key|passw(?:or)?d|signature|sig|auth|credential|ticket)"
                       "[A-Za-z_]*)(\"?\\s*[=:]\\s*)(\"[^\"]*\"|[^\\s&,;\"]+)"),
        QRegularExpression::CaseInsensitiveOption);
    // An absolute or home ("~/") local path names the user and the folders; URL paths, relative paths and "a/b"
    // texts stay. A name followed by "/" is a folder and may hold blanks ("My Designs"); the first name of an
    // absolute path may not, so that "上传/下载 1/2" stays text.
    static const QString name = QStringLiteral("[^\\s/\"'`,;:()\\[\\]{}<>|，。：；、（）【】「」]+");
    static const QString folder = QStringLiteral("/%1(?: +%1)*(?=/)").arg(name);
    static const QString root = QStringLiteral("(?:file://)?/%1(?=/)").arg(name);
    // In "/home/ann/My Designs/a.txt" the root takes "/home", the folders "/ann" and "/My
    // Designs", and the last name "/a.txt", so all of it goes. The lookbehind refuses a start
    // inside "a/b" or a URL, and the atomic groups give back no folder once matched, which limits
    // backtracking.
    static const QRegularExpression localPath(
        QStringLiteral("(?<![\\w:/.~-])(?:%1(?>(?:%2)*)/%3/?|%1(?>(?:%2)+)/|~(?>(?:%2)*)/%3/?|~(?>(?:%2)+)/)")
            .arg(root, folder, name));
    QString out = text;
    // The order matters. In "key: -----BEGIN ..." the pair pattern would eat the BEGIN marker and
    // leave the block's body behind, and in "auth=Bearer abc" it would take only "Bearer" and
    // leave "abc".
    out.replace(pem, QStringLiteral("[removed]"));
    out.replace(query, QStringLiteral("\\1?[removed]"));
    out.replace(bearer, QStringLiteral("\\1 [removed]"));
    out.replace(pair, QStringLiteral("\\1\\2[removed]"));
    out.replace(localPath, QStringLiteral("[removed]"));
    return out;
}

QJsonObject withoutSecrets(const QJsonObject& record)
{
    return cleanedObject(record, 0);
}

}  // namespace zoravi::transfer
