// The data set of a reply: composed CAN identifier -> 16-bit register value (0..0xFFFF), each
// identifier once, visited in ascending order of the identifiers as signed numbers (so
// flagged frames, bit 31 set, come first). An ordered map kept in one array: a reply's
// registers take one allocation between them, not one each.
//
//   set.add(0x101, 7); set.add(0x100, 5); set.add(0x101, 9); set.settle();
//   -> {0x100: 5, 0x101: 9}   (an identifier added again takes the value added last)
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

class DataSet {
public:
    using Entry = std::pair<int32_t, int32_t>;
    using const_iterator = std::vector<Entry>::const_iterator;

    DataSet() = default;
    DataSet(std::initializer_list<Entry> entries) : DataSet(entries.begin(), entries.end()) {}
    template <typename Iterator>  // of pairs, as an ordered map's
    DataSet(Iterator first, Iterator last) {
        for (; first != last; ++first) add(first->first, first->second);
        settle();
    }

    void reserve(size_t n) { entries_.reserve(n); }

    // Adds a register as it is decoded. Until settle(), the set is being built and is not
    // read.
    void add(int32_t key, int32_t value) {
        if (!entries_.empty() && key <= entries_.back().first) inOrder_ = false;
        entries_.emplace_back(key, value);
    }

    // Ascending identifiers, each once with the value added last. Registers decoded in
    // ascending order, as a station sends them, are in place already; any other order is
    // sorted, in n log n however the frames came.
    void settle() {
        if (inOrder_) return;
        std::stable_sort(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.first < b.first; });
        size_t kept = 0;
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (i + 1 < entries_.size() && entries_[i + 1].first == entries_[i].first) continue;
            entries_[kept++] = entries_[i];
        }
        entries_.resize(kept);
        inOrder_ = true;
    }

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    // The value of an identifier; std::out_of_range when the set has none.
    int32_t at(int32_t key) const {
        const auto it = std::lower_bound(
            entries_.begin(), entries_.end(), key,
            [](const Entry& e, int32_t k) { return e.first < k; });
        if (it == entries_.end() || it->first != key) throw std::out_of_range("DataSet::at");
        return it->second;
    }

    friend bool operator==(const DataSet& a, const DataSet& b) { return a.entries_ == b.entries_; }
    friend bool operator!=(const DataSet& a, const DataSet& b) { return !(a == b); }

private:
    std::vector<Entry> entries_;
    bool inOrder_ = true;  // every identifier added so far above the one before it
};
