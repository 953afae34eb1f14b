/*
 * Moves the calling process into new user, mount and IPC namespaces and builds there the GPIO
 * value file and log directory that the plug-in's fixed paths name. The steps lean on one another:
 * the id maps come before the mounts that need root's rights, and the caller's GPIO file is opened
 * before a tmpfs hides its path. The first step that fails ends the sequence with false and a
 * message. Steps already done are not undone, so the process may then be partly moved.
 */
#include "Sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Gpio.h"

namespace tools {

namespace {

bool writeFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY);
    if (fd < 0) return false;
    // A short write counts as failure and is not continued, because the kernel accepts only a
    // single write to an id map.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

std::string why() { return std::strerror(errno); }

const char* const kHint =
    " Unprivileged user namespaces may be disabled on this machine (see the sysctls "
    "kernel.unprivileged_userns_clone and user.max_user_namespaces, or an AppArmor policy); "
    "on the controller itself, where /sys/class/gpio and /mnt/logs exist, run with --no-sandbox.";

// Puts the file open on `fd` where the plug-in writes its pulses. The descriptor stands for
// the file after the tmpfs covers the path it was opened by.
bool bindGpioValue(int fd, const std::string& path, std::string& error) {
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    if (::mount(source.c_str(), kGpioValuePath, nullptr, MS_BIND, nullptr) != 0) {
        error = "cannot put " + path + " in place of the private " + kGpioValuePath + ": " + why() + ".";
        return false;
    }
    return true;
}

}  // namespace

bool enterSandbox(const std::string& gpioValue, std::string& error) {
    // Read before unshare: until the maps are written, the new user namespace reports the overflow
    // ids instead of the caller's.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (!gpioValue.empty()) {
        // Tests write permission before anything has changed. The O_PATH open further down does
        // not check it.
        const int check = ::open(gpioValue.c_str(), O_WRONLY | O_CLOEXEC);
        if (check < 0) {
            error = "cannot open the GPIO value file " + gpioValue + " for writing: " + why() +
                    " (export the line and set it to output first)";
            return false;
        }
        ::close(check);
    }
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC) != 0) {
        error = "cannot create private user, mount and IPC namespaces: " + why() + "." + kHint;
        return false;
    }
    // Map the caller to root inside; files it creates outside stay the caller's own.
    writeFile("/proc/self/setgroups", "deny");
    // Each map line reads inside id, outside id, length: uid 1000 gives "0 1000 1". An
    // unprivileged process may write gid_map only after setgroups is denied.
    if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
        error = "cannot map the user into the private namespace: " + why() + "." + kHint;
        return false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error = "cannot make the private mounts private: " + why() + "." + kHint;
        return false;
    }
    // Opened in the new mount namespace (a bind takes its source from there) and before the
    // tmpfs covers its path.
    struct Closer {
        int fd = -1;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } gpio;
    // O_PATH yields a descriptor that only names the file, which is enough for a mount source.
    // Closer releases it on each return path, and the bind mount stays.
    if (!gpioValue.empty() && (gpio.fd = ::open(gpioValue.c_str(), O_PATH | O_CLOEXEC)) < 0) {
        error = "cannot open the GPIO value file " + gpioValue + ": " + why() + ".";
        return false;
    }
    if (::mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=0755") != 0 ||
        ::mkdir("/sys/class/gpio", 0755) != 0 || ::mkdir("/sys/class/gpio/gpio436", 0755) != 0) {
        error = "cannot put a private /sys/class/gpio/gpio436 in place: " + why() + "." + kHint;
        return false;
    }
    // The file must exist even when another is bound over it, since a bind mount needs a target.
    const int fd = ::open(kGpioValuePath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        error = "cannot create the private GPIO value file: " + why() + ".";
        return false;
    }
    ::close(fd);
    if (gpio.fd >= 0 && !bindGpioValue(gpio.fd, gpioValue, error)) return false;
    if (::mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/mnt/logs", 0755) != 0) {
        error = "cannot put a private /mnt/logs in place: " + why() + "." + kHint;
        return false;
    }
    return true;
}

}  // namespace tools
