// A stable sort of a long list that looks for a stop request as it goes.
//
// One std::stable_sort of tens of millions of items runs for seconds with no
// point at which a call could stop. This sorts runs of a fixed length, then
// merges neighbouring runs pairwise, with a check before each run and each
// merge. Merging two stably sorted neighbours keeps equal items in their
// first order, so the result is the one std::stable_sort gives, item for
// item, whatever the run length.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "../error.hpp"
#include "alloc.hpp"
#include "cancel.hpp"

namespace quorvel {

inline constexpr std::size_t kStoppableSortRun = std::size_t{1} << 18;

template <class T, class Less>
Status stoppable_stable_sort(std::vector<T>& items, Less less, std::size_t run = kStoppableSortRun) {
    const std::size_t n = items.size();
    run = std::max<std::size_t>(run, 1);
    auto at = [&](std::size_t i) { return items.begin() + static_cast<std::ptrdiff_t>(i); };
    // At least one run, so that even an empty list looks at the flag once.
    std::size_t lo = 0;
    do {
        QM_TRY(check_cancel());
        std::stable_sort(at(lo), at(std::min(n, lo + run)), less);
        lo += run;
    } while (lo < n);
    if (n <= run) return {};
    // The left run of a merge is moved aside and merged back from the front:
    // the write position never passes the right run's next item. A right
    // item goes first only when it is strictly less, which keeps ties in
    // their first order.
    std::vector<T> left;
    QM_TRY(try_reserve(left, n, "sort buffer"));
    for (std::size_t width = run; width < n; width *= 2) {
        for (std::size_t lo = 0; lo + width < n; lo += 2 * width) {
            QM_TRY(check_cancel());
            const auto mid = at(lo + width), hi = at(std::min(n, lo + 2 * width));
            left.assign(std::make_move_iterator(at(lo)), std::make_move_iterator(mid));
            auto l = left.begin();
            auto r = mid, out = at(lo);
            while (l != left.end() && r != hi) *out++ = less(*r, *l) ? std::move(*r++) : std::move(*l++);
            std::move(l, left.end(), out);
        }
    }
    return {};
}

}  // namespace quorvel
