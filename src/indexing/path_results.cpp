/*
 * Handles search results in two forms, snapshot positions or plain paths, and does paging,
 * filtering and comparison in whichever form is held, making path strings only where needed.
 */
#include "indexing/path_results.h"

namespace zoravi {

PathResults::PathResults(const QStringList& paths)
    : list(paths)
{
}

PathResults::PathResults(const FilenameMatches& matches)
    : snapshot(matches.snapshot)
    , entries(matches.entries)
{
    // Positions mean nothing without their snapshot, so a null one leaves an empty plain list.
    if (!snapshot)
        entries.clear();
}

QStringList PathResults::page(qsizetype from, qsizetype count) const
{
    // The guard is needed because mid() would turn a negative start into 0 and return a shortened
    // page.
    if (!snapshot)
        return from < 0 ? QStringList() : list.mid(from, count);
    return FilenameMatches { snapshot, entries }.paths(from, count);
}

PathResults PathResults::without(const QSet<QString>& missing, const CancelFlag& cancel) const
{
    PathResults kept;
    kept.snapshot = snapshot;
    const qsizetype n = size();
    for (qsizetype i = 0; i < n; ++i) {
        // The flag is read at entries 0, 4096, 8192 and so on; a cancelled run looks like an empty
        // result, so callers must check the flag.
        if ((i & 0xfff) == 0 && cancel->load())
            return {};
        if (missing.contains(at(i)))
            continue;
        if (snapshot)
            kept.entries.append(entries.at(i));
        else
            kept.list.append(list.at(i));
    }
    return kept;
}

bool operator==(const PathResults& a, const PathResults& b)
{
    if (a.size() != b.size())
        return false;
    // Within one snapshot equal positions mean equal paths, so integers suffice.
    if (a.snapshot && a.snapshot == b.snapshot)
        return a.entries == b.entries;
    if (!a.snapshot && !b.snapshot)
        return a.list == b.list;
    if (a.snapshot && b.snapshot) {
        // Versions of one list share most of their entries: compared without making paths.
        for (qsizetype i = 0; i < a.size(); ++i) {
            if (!a.snapshot->samePath(a.entries.at(i), *b.snapshot, b.entries.at(i)))
                return false;
        }
        return true;
    }
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a.at(i) != b.at(i))
            return false;
    }
    return true;
}

}  // namespace zoravi
