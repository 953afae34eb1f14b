// What one output still owes: the lines (or the rest of a line it took in part) that it did
// not take within the bound, in the order they came, until it takes lines again. A byte
// ring; the caller holds the lock that guards it.
//
//   bytes_: kSize bytes, the owed ones from head_ on, used_ of them, wrapping at the end
#pragma once

#include <cstddef>
#include <cstring>

class ElogBacklog {
public:
    static constexpr size_t kSize = 64 * 1024;  // about the lines of a full buffer of records

    bool empty() const { return used_ == 0; }
    size_t room() const { return kSize - used_; }

    // n <= room()
    void push(const char* text, size_t n) {
        size_t at = (head_ + used_) % kSize;
        used_ += n;
        while (n > 0) {
            const size_t piece = n < kSize - at ? n : kSize - at;
            std::memcpy(bytes_ + at, text, piece);
            text += piece;
            n -= piece;
            at = 0;
        }
    }

    // Copies the oldest bytes out, at most `room`, up to the end of the last whole line among
    // them when there is one (an output is written whole lines where it can be).
    size_t peek(char* out, size_t room) const {
        size_t n = used_ < room ? used_ : room;
        for (size_t i = 0, at = head_; i < n; ++i, at = (at + 1) % kSize) out[i] = bytes_[at];
        if (n < used_) {
            const void* nl = memrchr(out, '\n', n);
            if (nl) n = static_cast<size_t>(static_cast<const char*>(nl) - out) + 1;
        }
        return n;
    }

    void drop(size_t n) {
        if (n > used_) n = used_;
        head_ = (head_ + n) % kSize;
        used_ -= n;
    }

    // Lines in what is owed (a line taken in part counts as one).
    unsigned long lines() const {
        unsigned long count = 0;
        for (size_t i = 0, at = head_; i < used_; ++i, at = (at + 1) % kSize)
            count += bytes_[at] == '\n';
        return count;
    }

    void clear() { head_ = used_ = 0; }

private:
    char bytes_[kSize];
    size_t head_ = 0;
    size_t used_ = 0;
};
