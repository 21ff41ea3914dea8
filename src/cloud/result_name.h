// The rule for the name of a result file of a cloud job, shared by the result download and by everything that
// opens a saved result by the name a job record gives: a plain file name that stays inside the result folder.
#pragma once

#include <QString>

namespace zoravi::cloud {

// Not empty, not "." or "..", not ending in "." or " ", none of / \ : < > " | ? * and no control character.
bool isValidResultName(const QString& name);

// folder joined with name when the name passes the rule and the joined path lies inside folder; empty otherwise.
QString resultFilePath(const QString& folder, const QString& name);

}  // namespace zoravi::cloud
