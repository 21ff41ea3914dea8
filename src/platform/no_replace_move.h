// Puts a finished file under its final name without ever replacing a file that is already there, including one
// that appeared after the name was chosen.
#pragma once

#include <QString>

namespace zoravi::platform {

enum class NoReplaceMove {
    Moved,         // the file now exists at the target only
    TargetExists,  // something exists at the target; source and target are untouched
    Failed,        // any other failure; source and target are untouched
};

// Renames source to target atomically when the file system can refuse an existing target (RENAME_NOREPLACE, else
// a hard link); on file systems that can do neither, falls back to copyFileNoReplace and removes the source.
NoReplaceMove moveFileNoReplace(const QString& source, const QString& target);

// Copies source into a new file at target, created exclusively; a partial copy is removed again on failure.
NoReplaceMove copyFileNoReplace(const QString& source, const QString& target);

}  // namespace zoravi::platform
