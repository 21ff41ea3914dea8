// Diagnostic records of the transfer links: small JSON records about what happens on the wire, handed to the sink
// that the code running a link installed for the current thread. Records never carry secrets.
#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>

namespace zoravi::transfer {

using DiagnosticSink = std::function<void(QJsonObject)>;

// Makes a sink current for this thread until the scope ends; scopes nest, and each passes at most 64 records.
class DiagnosticScope {
public:
    explicit DiagnosticScope(DiagnosticSink sink);
    ~DiagnosticScope();
    DiagnosticScope(const DiagnosticScope&) = delete;
    DiagnosticScope& operator=(const DiagnosticScope&) = delete;

private:
    DiagnosticSink m_outerSink;
    int m_outerCount = 0;
};

// Adds "stage" to the fields and hands the record to this thread's sink; dropped without a sink or past the cap.
// Text values lose anything that could be a secret (see withoutSecrets) before they leave.
void diagnose(const char* stage, QJsonObject fields);

// A failure or status text as stored in a record: its first 240 UTF-16 units.
QString diagnosticMessage(const QString& text);

// The text with URL query strings, key=value secrets, bearer tokens, PEM blocks and absolute or home ("~/") local
// paths replaced by "[removed]".
QString withoutSecrets(const QString& text);
// The record without fields whose names say they hold a credential, and with every text cleaned as above.
QJsonObject withoutSecrets(const QJsonObject& record);

}  // namespace zoravi::transfer
