// The account API's sign-in chain (login, remember, profile, renewal) scripted on a loopback server, for tests of
// the parts that follow a signed-in session: the profile each reply carries is the test's to change.
#pragma once

#include "support/loopback_http_server.h"

#include <QJsonObject>

namespace zoravi::test {

struct ScriptedAccount {
    static constexpr qint64 userId = 7;

    // Routes the chain on server; every profile reply sends the current value of profile.
    explicit ScriptedAccount(LoopbackHttpServer& server);

    // id 7, nickname, user name, phone, balance 12.5, no avatar.
    static QJsonObject defaultProfile();

    LoopbackHttpServer& server;
    QJsonObject profile = defaultProfile();
    // Answers of the renewal ("resume"); unset: a new token pair.
    HttpResponse resumeAnswer;
    bool answerResumeWith = false;
    int tokens = 0;
};

}  // namespace zoravi::test
