#include "Sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tools {

namespace {

bool writeFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

std::string why() { return std::strerror(errno); }

const char* const kHint =
    " Unprivileged user namespaces may be disabled on this machine (see the sysctls "
    "kernel.unprivileged_userns_clone and user.max_user_namespaces, or an AppArmor policy); "
    "on the controller itself, where /sys/class/gpio and /mnt/logs exist, run with --no-sandbox.";

}  // namespace

bool enterSandbox(std::string& error) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC) != 0) {
        error = "cannot create private user, mount and IPC namespaces: " + why() + "." + kHint;
        return false;
    }
    // Map the caller to root inside; files it creates outside stay the caller's own.
    writeFile("/proc/self/setgroups", "deny");
    if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
        error = "cannot map the user into the private namespace: " + why() + "." + kHint;
        return false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error = "cannot make the private mounts private: " + why() + "." + kHint;
        return false;
    }
    if (::mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=0755") != 0 ||
        ::mkdir("/sys/class/gpio", 0755) != 0 || ::mkdir("/sys/class/gpio/gpio436", 0755) != 0) {
        error = "cannot put a private /sys/class/gpio/gpio436 in place: " + why() + "." + kHint;
        return false;
    }
    const int fd = ::open("/sys/class/gpio/gpio436/value", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        error = "cannot create the private GPIO value file: " + why() + ".";
        return false;
    }
    ::close(fd);
    if (::mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/mnt/logs", 0755) != 0) {
        error = "cannot put a private /mnt/logs in place: " + why() + "." + kHint;
        return false;
    }
    return true;
}

}  // namespace tools
