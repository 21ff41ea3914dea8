// The two ways into the version dialog: the user's "版本信息" entry, and the periodic check the avatar button
// installs, which works invisibly and shows the dialog only when there is something to install.
#pragma once

#include "update/update_dialog.h"
#include "update/update_url.h"

#include <QUrl>

#include <chrono>

class QObject;
class QWidget;

namespace zoravi::update {

struct CheckSettings {
    QUrl manifestUrl = defaultManifestUrl();
    DialogSettings dialog;
    std::chrono::milliseconds firstCheck { 30000 };
    std::chrono::milliseconds interval { 300000 };
};

// Shows the window's dialog (a silent check in progress becomes a visible one) or a new one, and checks.
void showDialog(QWidget* window, const CheckSettings& settings = {});

// Once per owner: a check after settings.firstCheck, then one every settings.interval (the owner's child timer
// "mandatoryUpdateTimer"), each on the owner's top-level window.
void installUpdateTimer(QObject* owner, const CheckSettings& settings = {});

// One periodic check: an installed release waiting in "pending" is offered at once; otherwise the manifest is
// fetched by an invisible dialog.
void runAutomaticCheck(QWidget* window, const CheckSettings& settings = {});

}  // namespace zoravi::update
