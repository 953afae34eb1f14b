// A stand-in for the GPIO value file of a component's allocation pulse, in the system's
// temporary directory and removed with the object.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The component never creates the file, so it exists
// from the start; take() returns what the last poll wrote and empties it for the next one.
class GpioFile {
public:
    GpioFile() {
        char tmpl[] = "/tmp/can_tulk_gpio_XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        path_ = tmpl;
    }
    ~GpioFile() { unlink(path_.c_str()); }
    GpioFile(const GpioFile&) = delete;
    GpioFile& operator=(const GpioFile&) = delete;

    const std::string& path() const { return path_; }

    std::string take() {
        std::string text = read();
        if (truncate(path_.c_str(), 0) != 0) ADD_FAILURE() << "cannot empty " << path_;
        return text;
    }

    std::string read() const {
        std::string text;
        FILE* f = std::fopen(path_.c_str(), "rb");
        if (f == nullptr) return "<missing>";
        int c;
        while ((c = std::fgetc(f)) != EOF) text.push_back(static_cast<char>(c));
        std::fclose(f);
        return text;
    }

    void write(const std::string& text) {
        FILE* f = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }

private:
    std::string path_;
};
