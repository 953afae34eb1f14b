// A qemu TCG plugin (user mode) that counts the guest instructions a thread executes between
// two marker system calls of its own: getppid(kStart, ~kStart) starts counting on the thread
// that makes it, getppid(kStop, ~kStop) stops it (bench/InsnMarks.h). At exit it prints
//
//   insn_count: marked=N regions=M
//
// to qemu's log (standard error). It stands where callgrind's --toggle-collect stands on
// x86-64: the instructions of the calling thread inside the marked calls, callees included,
// the kernel's side of a system call not.
//
// Built for the machine that runs qemu (scripts/bench-instructions) against qemu 7.2's plugin
// interface, version 1, declared here: the few functions it needs, as qemu exports them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" {

typedef uint64_t qemu_plugin_id_t;
struct qemu_info_t;
struct qemu_plugin_tb;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_CB_R_REGS, QEMU_PLUGIN_CB_RW_REGS };

typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void* userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);
typedef void (*qemu_plugin_vcpu_syscall_cb_t)(qemu_plugin_id_t id, unsigned int vcpu_index,
                                              int64_t num, uint64_t a1, uint64_t a2, uint64_t a3,
                                              uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7,
                                              uint64_t a8);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb* tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags, void* userdata);
void qemu_plugin_register_vcpu_syscall_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_syscall_cb_t cb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);
void qemu_plugin_outs(const char* string);

extern __attribute__((visibility("default"))) const int qemu_plugin_version = 1;

}  // extern "C"

namespace {

constexpr uint64_t kStart = 0x1c5a0001;  // bench/InsnMarks.h
constexpr uint64_t kStop = 0x1c5a0000;
constexpr unsigned kThreads = 4096;  // user mode: one vCPU index per guest thread

// Written by the vCPU's own thread only; summed at exit.
bool g_counting[kThreads];
uint64_t g_marked[kThreads];
std::atomic<uint64_t> g_regions{0};

void onExec(unsigned int vcpu, void* insns) {
    if (vcpu < kThreads && g_counting[vcpu]) g_marked[vcpu] += reinterpret_cast<uintptr_t>(insns);
}

void onTranslate(qemu_plugin_id_t, struct qemu_plugin_tb* tb) {
    qemu_plugin_register_vcpu_tb_exec_cb(
        tb, onExec, QEMU_PLUGIN_CB_NO_REGS,
        reinterpret_cast<void*>(static_cast<uintptr_t>(qemu_plugin_tb_n_insns(tb))));
}

void onSyscall(qemu_plugin_id_t, unsigned int vcpu, int64_t, uint64_t a1, uint64_t a2, uint64_t,
               uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (vcpu >= kThreads) return;
    const uint32_t mark = static_cast<uint32_t>(a1);
    if (static_cast<uint32_t>(a2) != ~mark) return;
    if (mark == kStart) {
        g_counting[vcpu] = true;
        g_regions.fetch_add(1);
    } else if (mark == kStop) {
        g_counting[vcpu] = false;
    }
}

void onExit(qemu_plugin_id_t, void*) {
    uint64_t marked = 0;
    for (unsigned i = 0; i < kThreads; ++i) marked += g_marked[i];
    char line[128];
    std::snprintf(line, sizeof line, "insn_count: marked=%llu regions=%llu\n",
                  static_cast<unsigned long long>(marked),
                  static_cast<unsigned long long>(g_regions.load()));
    qemu_plugin_outs(line);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int qemu_plugin_install(
    qemu_plugin_id_t id, const struct qemu_info_t*, int, char**) {
    qemu_plugin_register_vcpu_tb_trans_cb(id, onTranslate);
    qemu_plugin_register_vcpu_syscall_cb(id, onSyscall);
    qemu_plugin_register_atexit_cb(id, onExit, nullptr);
    return 0;
}
