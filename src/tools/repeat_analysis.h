// Seamless-repeat analysis of one image file: finds the repeat period left-right and top-bottom by shifted
// self-difference and tests whether a seam breaks the repeat at that period. Pure; runs on a repeat pool thread.
#pragma once

#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

namespace zoravi {

struct PeriodEstimate {
    int period = 0;           // in pixels of the analysed image; 0: none
    double confidence = 0;    // median shift difference over the best one; 0: none
};

// The whole analysis of a file, decoded by the program's own readers (as the canvas shows it); never throws for bad
// input but answers with one of the result shapes (an empty object when cancelled, "error": "decode" when the file
// cannot be decoded, else a "status" text). A full analysis also carries the edge verdict of the decoded picture
// (checkPreviewEdges): "edgeStatus", "edgeText", "edgeHorizontalBroken" and "edgeVerticalBroken".
QJsonObject analyzeRepeat(const QString& path, const std::shared_ptr<std::atomic<bool>>& cancel);

// The measures below take RGB888 images. "Horizontal" is the left-right direction.

// Mean absolute channel difference between the image and itself shifted by `shift` pixels, carried at single
// precision; +infinity when nothing is compared or when cancelled.
double shiftDifference(const QImage& image, int shift, bool horizontal,
                       const std::shared_ptr<std::atomic<bool>>& cancel);
PeriodEstimate findRepeatPeriod(const QImage& image, bool horizontal,
                                const std::shared_ptr<std::atomic<bool>>& cancel);
bool acceptPeriod(const QImage& image, int period, bool horizontal,
                  const std::shared_ptr<std::atomic<bool>>& cancel);
bool seamBrokenAtPeriod(const QImage& image, int period, bool horizontal,
                        const std::shared_ptr<std::atomic<bool>>& cancel);
double medianOf(QList<double> values);

namespace repeat_detail {

// Sum of |a[i] - b[i]| over `bytes` bytes: the vectorised loop used by the measures, and the plain loop it must
// agree with to the last unit.
uint64_t absoluteDifferenceSum(const uchar* a, const uchar* b, qsizetype bytes);
uint64_t absoluteDifferenceSumScalar(const uchar* a, const uchar* b, qsizetype bytes);

}  // namespace repeat_detail

}  // namespace zoravi
