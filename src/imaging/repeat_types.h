// The two repeat enumerations shared by the canvas, the repeat tools and the gallery marks: how a pattern is laid
// out on the canvas, and the verdict of a seamless-repeat check. Both travel as signal arguments.
#pragma once

#include <QMetaType>

namespace zoravi {

enum RepeatMode : int {
    NoRepeat = 0,   // "原图": the image alone
    Grid3 = 1,      // "3×3"
    Grid6 = 2,      // "6×6"
    Unbounded = 3,  // "无限": tiled without end
    // The same layouts under the names the repeat tools use.
    RepeatSingle = NoRepeat,
    RepeatThreeByThree = Grid3,
    RepeatSixBySix = Grid6,
    RepeatUnbounded = Unbounded,
};

enum RepeatStatus : int {
    RepeatNormal = 0,        // both directions repeat, no seam
    RepeatOneDirection = 1,  // one direction has a seam, or only one direction was confirmed
    RepeatBothBroken = 2,    // both directions have a seam
    RepeatCannotJudge = 3,
};

}  // namespace zoravi

Q_DECLARE_METATYPE(zoravi::RepeatMode)
Q_DECLARE_METATYPE(zoravi::RepeatStatus)
