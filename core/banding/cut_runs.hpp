// The groups of the master cuts as their build hands them to the merge:
// per filter, every table's groups of a position appended as one run, in
// blocks that never move; and the large buffers that the features of one
// call hand on to each other (blocks of built groups, slot lists, dense
// arrays). Shared by the group builds and the merge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvel::banding::cut_detail {

// A group as it is built: its table is its run's, so only the local code
// is kept with the sums (a third less to write than the whole key).
struct RunGroup {
    std::uint64_t code;
    double w, s;
};


// The blocks that built groups are kept in.
inline constexpr std::size_t kRunBlockBits = 16, kRunBlock = std::size_t{1} << kRunBlockBits;
using RunBlock = std::unique_ptr<RunGroup[]>;

// A group whose key is its slot: the slot is told by the position's map
// (the group's place in its list is the count of set bits below the slot),
// so the list keeps only the sums, a quarter less to read and write.
struct SlotGroup {
    double w, s, q;
    // Left uninitialised, so that sizing a list to be written costs nothing.
    SlotGroup() {}
    SlotGroup(double w_, double s_, double q_) : w(w_), s(s_), q(q_) {}
};

// A group held at its slot in a dense array.
struct DenseCell {
    double w = 0.0, s = 0.0, q = 0.0;
};

// Large buffers released by the features of one call, for the later ones
// to write over instead of faulting new pages in: blocks of built groups,
// slot lists and dense arrays (kept zeroed). What a buffer held before
// never reaches a result: each is written before it is read.
class Reuse {
public:
    RunBlock block() {
        if (RunBlock b = take(blocks_)) return b;
        return std::make_unique_for_overwrite<RunGroup[]>(kRunBlock);
    }
    void give(std::vector<RunBlock>& blocks) {
        const std::lock_guard lock(mutex_);
        for (RunBlock& b : blocks) blocks_.push_back(std::move(b));
    }
    // A list of n groups left unwritten.
    std::vector<SlotGroup> list(std::size_t n) {
        std::vector<SlotGroup> v = take(lists_);
        v.resize(n);
        return v;
    }
    void give(std::vector<SlotGroup>&& v) {
        const std::lock_guard lock(mutex_);
        lists_.push_back(std::move(v));
    }
    // A dense array of at least n cells, all zero.
    std::vector<DenseCell> dense(std::size_t n) {
        std::vector<DenseCell> v = take(dense_);
        if (v.size() < n) v.assign(n, DenseCell{});
        return v;
    }
    // v must hold zeros only.
    void give_zeroed(std::vector<DenseCell>&& v) {
        if (v.empty()) return;
        const std::lock_guard lock(mutex_);
        dense_.push_back(std::move(v));
    }

private:
    template <class T>
    T take(std::vector<T>& from) {
        const std::lock_guard lock(mutex_);
        if (from.empty()) return T();
        T out = std::move(from.back());
        from.pop_back();
        return out;
    }

    std::mutex mutex_;
    std::vector<RunBlock> blocks_;
    std::vector<std::vector<SlotGroup>> lists_;
    std::vector<std::vector<DenseCell>> dense_;
};

// One filter's groups as they are built: every table's groups of a position
// appended to one list as a run. Tables are read in ascending order, so a
// position's runs, taken in order, hold its keys ascending. The list grows
// in fixed blocks, so that growing it never moves what it holds.
struct GroupRuns {
    static constexpr std::size_t kBlockBits = kRunBlockBits, kBlock = kRunBlock;

    struct Run {
        std::size_t position, table, begin, end;
    };
    std::vector<RunBlock> blocks;
    std::size_t size = 0;
    std::vector<Run> runs;
    Reuse* reuse = nullptr;  // where blocks come from and go back to, when set

    // g written at the end and kept only when `keep`: the build adds a
    // code's group to each filter this way without a branch on the filter.
    void push_back_if(bool keep, const RunGroup& g) {
        if ((size >> kBlockBits) == blocks.size())
            blocks.push_back(reuse != nullptr ? reuse->block() : std::make_unique_for_overwrite<RunGroup[]>(kBlock));
        blocks[size >> kBlockBits][size & (kBlock - 1)] = g;
        size += keep;
    }
    void push_back(const RunGroup& g) { push_back_if(true, g); }
    const RunGroup& operator[](std::size_t i) const { return blocks[i >> kBlockBits][i & (kBlock - 1)]; }
    // Ends the run of table t at position p that began at `begin` (kept when not empty).
    void close(std::size_t p, std::size_t t, std::size_t begin) {
        if (size > begin) runs.push_back({p, t, begin, size});
    }
    // Emptied, the blocks handed back for reuse where they came from.
    void release() {
        if (reuse != nullptr) reuse->give(blocks);
        *this = GroupRuns();
    }
};

}  // namespace quorvel::banding::cut_detail
