// What a file open at a descriptor holds, read from its start whatever the descriptor's offset
// (a capture of standard output reads it while writes go on at the end).
#pragma once

#include <unistd.h>

#include <string>

inline std::string fileContents(int fd) {
    std::string all;
    char chunk[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, chunk, sizeof chunk, at)) > 0; at += n)
        all.append(chunk, static_cast<size_t>(n));
    return all;
}
