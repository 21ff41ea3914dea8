/*
 * Places the prints from largest to smallest, each in the free rectangle that it fills most
 * tightly, and opens another board only when none of the open ones has room. A board is known only
 * by its list of free rectangles, which may overlap one another. For this reason each placement is
 * cut out of every free rectangle of its board, not just the chosen one. The candidate search
 * works on cells, meaning the print plus its gap, while the reported placements carry the bare
 * print size.
 */
#include "tools/fabric_board_layout.h"

#include <algorithm>
#include <numeric>

namespace zoravi {

namespace {

struct Rect {
    qint32 x = 0;
    qint32 y = 0;
    qint32 width = 0;
    qint32 height = 0;

    qint32 right() const { return x + width; }
    qint32 bottom() const { return y + height; }
    bool overlaps(const Rect& other) const
    {
        // The strict comparisons let neighbours touch: spans 0 to 10 and 10 to 20 do not overlap.
        return x < other.right() && other.x < right() && y < other.bottom() && other.y < bottom();
    }
    bool inside(const Rect& other) const
    {
        return other.x <= x && other.y <= y && other.right() >= right() && other.bottom() >= bottom();
    }
};

struct Candidate {
    bool found = false;
    qint32 shortScore = 0;
    qint32 longScore = 0;
    int board = -1;
    int rect = -1;
    bool turned = false;

    // Strictly better only; ties keep the earlier candidate.
    void offer(qint32 freeWidth, qint32 freeHeight, qint32 cellWidth, qint32 cellHeight, int boardIndex,
               int rectIndex, bool isTurned)
    {
        if (freeWidth < cellWidth || freeHeight < cellHeight)
            return;
        const qint32 a = freeWidth - cellWidth;
        const qint32 b = freeHeight - cellHeight;
        const qint32 shortLeft = std::min(a, b);
        const qint32 longLeft = std::max(a, b);
        // The smaller leftover decides, then the larger. In a free 100 x 60, a 30 x 50 cell leaves
        // 70 and 10 and scores 10; turned to 50 x 30 it leaves 50 and 30, scores 30 and loses.
        if (found && (shortLeft > shortScore || (shortLeft == shortScore && longLeft >= longScore)))
            return;
        *this = { true, shortLeft, longLeft, boardIndex, rectIndex, isTurned };
    }
};

void splitFreeRects(std::vector<Rect>& freeRects, const Rect& used)
{
    std::vector<Rect> next;
    next.reserve(freeRects.size() + 4);
    for (const Rect& f : freeRects) {
        if (!f.overlaps(used)) {
            next.push_back(f);
            continue;
        }
        // Each remaining strip keeps the full height or width of the old rectangle, so strips
        // overlap. Cutting 30 x 50 from the corner of 100 x 60 leaves 70 x 60 on the right and 100
        // x 10 below, both covering the lower right corner.
        if (f.x < used.x)
            next.push_back({ f.x, f.y, used.x - f.x, f.height });
        if (used.right() < f.right())
            next.push_back({ used.right(), f.y, f.right() - used.right(), f.height });
        if (f.y < used.y)
            next.push_back({ f.x, f.y, f.width, used.y - f.y });
        if (used.bottom() < f.bottom())
            next.push_back({ f.x, used.bottom(), f.width, f.bottom() - used.bottom() });
    }
    freeRects.clear();
    for (size_t i = 0; i < next.size(); ++i) {
        const Rect& r = next[i];
        if (r.width <= 0 || r.height <= 0)
            continue;
        // A strip lying inside another offers no position the larger one lacks, and dropping it
        // keeps the list from swelling with each cut.
        bool contained = false;
        for (size_t j = 0; j < next.size() && !contained; ++j) {
            // Of two equal rectangles only the first stays.
            if (j != i && r.inside(next[j]) && (!next[j].inside(r) || j < i))
                contained = true;
        }
        if (!contained)
            freeRects.push_back(r);
    }
}

}  // namespace

bool layoutFabricBoards(QSize board, const std::vector<QSize>& prints, int gap,
                        std::vector<FabricBoardPlacement>* placements)
{
    if (!placements || board.width() < 0 || board.height() < 0 || prints.empty() || gap < 0)
        return false;
    placements->clear();

    std::vector<size_t> order(prints.size());
    std::iota(order.begin(), order.end(), size_t(0));
    // Sorting indices keeps the link to the caller's prints for sourceIndex. Equal areas are
    // ordered by the longer side, and full ties keep the input order; the area is computed in 64
    // bits because the product of two sides can exceed 32.
    std::stable_sort(order.begin(), order.end(), [&prints](size_t a, size_t b) {
        const qint64 areaA = qint64(prints[a].width()) * prints[a].height();
        const qint64 areaB = qint64(prints[b].width()) * prints[b].height();
        if (areaA != areaB)
            return areaA > areaB;
        return std::max(prints[a].width(), prints[a].height()) > std::max(prints[b].width(), prints[b].height());
    });

    std::vector<std::vector<Rect>> boards;
    for (size_t index : order) {
        const qint32 w = prints[index].width();
        const qint32 h = prints[index].height();
        if (w < 0 || h < 0)
            return false;
        // The gap also counts at the board's right and bottom edges: on a 600 wide board with gap
        // 10, two 300 wide prints need 620 and do not fit side by side.
        const qint32 cw = w + gap;
        const qint32 ch = h + gap;
        const bool square = w == h;
        const bool fitsUpright = cw <= board.width() && ch <= board.height();
        const bool fitsTurned = !square && ch <= board.width() && cw <= board.height();
        // Passing this test guarantees that an empty board takes the print, so best always holds
        // valid indices after the search below.
        if (!fitsUpright && !fitsTurned)
            return false;

        Candidate best;
        for (size_t b = 0; b < boards.size(); ++b) {
            for (size_t r = 0; r < boards[b].size(); ++r) {
                const Rect& f = boards[b][r];
                best.offer(f.width, f.height, cw, ch, int(b), int(r), false);
                if (!square)
                    best.offer(f.width, f.height, ch, cw, int(b), int(r), true);
            }
        }
        if (!best.found) {
            boards.push_back({ Rect{ 0, 0, board.width(), board.height() } });
            const int b = int(boards.size()) - 1;
            best.offer(board.width(), board.height(), cw, ch, b, 0, false);
            if (!square)
                best.offer(board.width(), board.height(), ch, cw, b, 0, true);
        }

        std::vector<Rect>& freeRects = boards[size_t(best.board)];
        // Copied rather than referenced, because splitFreeRects rebuilds the list it comes from.
        const Rect chosen = freeRects[size_t(best.rect)];
        const Rect used{ chosen.x, chosen.y, best.turned ? ch : cw, best.turned ? cw : ch };
        placements->push_back({ qint32(index), best.board, chosen.x, chosen.y, best.turned ? h : w,
                                best.turned ? w : h, best.turned });
        splitFreeRects(freeRects, used);
    }
    return true;
}

}  // namespace zoravi
