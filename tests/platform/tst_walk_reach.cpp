/*
 * Checks which folders a walk from a root gets to. A real tree supplies the folders and a symbolic
 * link, and a written mount table, named through an environment variable, supplies a mount that
 * does not exist on the machine. The table must be in place before the first question is asked.
 */
#include "platform/walk_reach.h"

#include "support/temp_env.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using zoravi::platform::walkReaches;

class TestWalkReach : public QObject {
    Q_OBJECT

private slots:
    void mountsAndLinksStopTheWalk()
    {
        QTemporaryDir dir;
        const QString root = dir.path() + "/root";
        QVERIFY(zoravi::test::makeTree(root, { "plain/sub/", "share/inside/", "real/" }));
        QVERIFY(QFile::link(root + "/real", root + "/plain/link"));
        // The table says a network share is mounted on root/share: it must be judged without being looked at.
        const QString table = dir.path() + "/mountinfo";
        // The second line mounts an nfs4 share on root/share. Its path goes in as encoded file
        // name bytes, the form the system's own table uses.
        QVERIFY(zoravi::test::writeFile(table, "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                               "2 1 0:40 / " + QFile::encodeName(root) + "/share rw - nfs4 nas:/x rw\n"));
        zoravi::test::ScopedEnv env("ZORAVI_MOUNTINFO", QFile::encodeName(table));

        QVERIFY(walkReaches(root, root));
        QVERIFY(walkReaches(root, root + "/plain/sub"));
        // Trailing slashes and a "." step must not change the answer.
        QVERIFY(walkReaches(root + "/", root + "/plain/./sub/"));
        QVERIFY(walkReaches(root, root + "/plain/not-there-yet"));
        QVERIFY(!walkReaches(root, root + "/share"));
        QVERIFY(!walkReaches(root, root + "/share/inside"));
        QVERIFY(!walkReaches(root, root + "/plain/link"));
        QVERIFY(!walkReaches(root, root + "/plain/link/deeper"));
        QVERIFY(!walkReaches(root, dir.path()));
        // This path begins with the same text as the root, so comparing bare prefixes without a
        // separator would wrongly accept it.
        QVERIFY(!walkReaches(root, root + "-sibling"));
        // A root that is itself a mount point is walked.
        QVERIFY(walkReaches(root + "/share", root + "/share/inside"));
    }
};

ZORAVI_TEST_MAIN(TestWalkReach)
#include "tst_walk_reach.moc"
