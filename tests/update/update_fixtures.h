// Fixtures of the updater tests: RSA key pairs made by the test, signed envelopes, valid release payloads, and
// installed release folders under the updates folder of Qt's standard-paths test mode.
#pragma once

#include "support/hang_guard.h"
#include "update/release.h"
#include "update/update_key.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <memory>

typedef struct evp_pkey_st EVP_PKEY;

namespace zoravi::test {

struct SigningKey {
    std::shared_ptr<EVP_PKEY> pair;
    update::UpdateKey publicKey;
    QByteArray privatePem;
};

// The whole file; empty when it cannot be read.
QByteArray readAll(const QString& path);

QString sha256Hex(const QByteArray& bytes);

// A fresh RSA key pair of the given size (the updater's is 2048 bits).
SigningKey makeSigningKey(int bits = 2048);

// RSA PKCS#1 v1.5 over SHA-256 of the bytes.
QByteArray signBytes(const SigningKey& key, const QByteArray& bytes);

// {"key_id", "payload", "signature"} with both in standard Base64.
QByteArray envelopeOf(const QByteArray& payload, const QByteArray& signature,
                      const QString& keyId = QStringLiteral("zoravi-release-20261127"));
QByteArray signedEnvelope(const SigningKey& key, const QByteArray& payload);

// A payload every rule accepts, for this build's loopback service.
QJsonObject validPayload(qint64 revision = 202612070343);
QByteArray compact(const QJsonObject& object);

// A release folder "releases/<revision>-<tag>" under the updates folder holding the stand-in release program at
// the release's executable path, release.json and the envelope signed by key. Returns the folder; the release
// (with the program's digest) goes to *release.
QString installRelease(const SigningKey& key, qint64 revision, const QString& tag, update::Release* release);

// The stand-in program's record of its start (working directory, then the arguments), waited for up to 10 s;
// empty when it did not start.
QStringList waitForStart(const QString& programFolder, int timeoutMs = zoravi::test::HangGuardMs);

}  // namespace zoravi::test
