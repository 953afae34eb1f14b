// A qemu TCG plugin (user mode) that counts guest instructions, in three ways at once:
//
// - marked: the instructions a thread executes between two marker system calls of its own:
//   getppid(kStart, ~kStart) starts counting on the thread that makes it, getppid(kStop,
//   ~kStop) stops it (bench/InsnMarks.h). It stands where callgrind's --toggle-collect stands
//   on x86-64: the instructions of the calling thread inside the marked calls, callees
//   included.
// - total: every instruction of every guest thread from the first to the exit, and those of
//   the first thread (the program's main thread, vCPU 0) alone. Start-up and exit are in it;
//   the difference of two runs of different lengths takes them out
//   (bench/scripts/bench-instructions).
// - with profile=FILE: every executed instruction's count by its address, written at exit to
//   FILE as one line per instruction address that ran,
//
//     OBJECT OFFSET MAIN OTHERS
//
//   OBJECT the file the code was mapped from (as the host's /proc/self/maps names it, or "?"),
//   OFFSET the instruction's offset in that file (hexadecimal), MAIN and OTHERS the times it
//   was executed by the main thread and by every other thread. The script turns offsets into
//   symbols with the objects' own symbol tables.
//
// At exit it prints
//
//   insn_count: marked=N regions=M total=T main=U threads=K
//
// to qemu's log (-d plugin -D FILE). The kernel's side of a system call is in none of them.
//
// Built for the machine that runs qemu (bench/scripts/bench-instructions) against qemu 7.2's
// plugin interface, version 1, declared here: the few functions it needs, as qemu exports them.
#include <atomic>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern "C" {

typedef uint64_t qemu_plugin_id_t;
struct qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_CB_R_REGS, QEMU_PLUGIN_CB_RW_REGS };

typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void* userdata);
typedef void (*qemu_plugin_vcpu_simple_cb_t)(qemu_plugin_id_t id, unsigned int vcpu_index);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);
typedef void (*qemu_plugin_vcpu_syscall_cb_t)(qemu_plugin_id_t id, unsigned int vcpu_index,
                                              int64_t num, uint64_t a1, uint64_t a2, uint64_t a3,
                                              uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7,
                                              uint64_t a8);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb* tb, size_t idx);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn* insn);
void* qemu_plugin_insn_haddr(const struct qemu_plugin_insn* insn);
const void* qemu_plugin_insn_data(const struct qemu_plugin_insn* insn);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn* insn);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb* tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags, void* userdata);
void qemu_plugin_register_vcpu_init_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_simple_cb_t cb);
void qemu_plugin_register_vcpu_syscall_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_syscall_cb_t cb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);
void qemu_plugin_outs(const char* string);

extern __attribute__((visibility("default"))) const int qemu_plugin_version = 1;

}  // extern "C"

namespace {

constexpr uint64_t kStart = 0x1c5a0001;  // bench/InsnMarks.h
constexpr uint64_t kStop = 0x1c5a0000;
constexpr unsigned kThreads = 4096;  // user mode: one vCPU index per guest thread
constexpr unsigned kMainThread = 0;  // the first CPU keeps index 0 while it lives

// Written by the vCPU's own thread only; summed at exit, when every guest thread but the
// exiting one has ended.
bool g_counting[kThreads];
uint64_t g_marked[kThreads];
uint64_t g_total[kThreads];
std::atomic<uint64_t> g_regions{0};
std::atomic<unsigned> g_vcpus{0};

// One translated block: its length, and with a profile its instructions' guest addresses and
// how often the main thread and the others ran it. A block translated again (after a flush,
// or at a different entry) is another entry; the counts meet again by address at exit.
struct Block {
    uint32_t insns = 0;
    std::atomic<uint64_t> mainRuns{0};
    std::atomic<uint64_t> otherRuns{0};
    std::vector<uint64_t> guestAddresses;
};

const char* g_profilePath = nullptr;  // a copy: qemu frees the arguments after the install
std::mutex g_blocksMutex;
std::vector<Block*>* g_blocks = nullptr;  // with a profile only; never freed (qemu exits)

// The host's mappings of files. In user mode the guest's memory lies in the host's at one
// offset (the guest base), so an instruction's file and offset come from the host's own map.
struct Mapping {
    uintptr_t start, end;
    uint64_t offset;
    bool readable;
    std::string path;
};

std::vector<Mapping> hostFileMappings() {
    std::vector<Mapping> maps;
    std::FILE* f = std::fopen("/proc/self/maps", "r");
    if (!f) return maps;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        uintptr_t start = 0, end = 0;
        unsigned long long offset = 0;
        char perms[8] = {};
        int pathAt = 0;
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s %llx %*s %*s %n", &start, &end, perms,
                        &offset, &pathAt) < 4)
            continue;
        const bool readable = perms[0] == 'r';
        if (pathAt == 0 || line[pathAt] != '/') {
            maps.push_back(Mapping{start, end, offset, readable, ""});
            continue;
        }
        std::string path(line + pathAt);
        while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
        maps.push_back(Mapping{start, end, offset, readable, path});
    }
    std::fclose(f);
    return maps;
}

bool readableAt(const std::vector<Mapping>& maps, uintptr_t from, size_t n) {
    for (const Mapping& m : maps)
        if (m.readable && m.start <= from && from + n <= m.end) return true;
    return false;
}

// qemu 7.2 gives most instructions a host address one page past the right one (it takes the
// next page's address for an instruction on the block's first page), so the guest base is
// found once, by the bytes of the first block translated: the right candidate holds them.
bool g_guestBaseKnown = false;
uintptr_t g_guestBase = 0;

bool holdsBlock(const std::vector<Mapping>& maps, uintptr_t base, const struct qemu_plugin_tb* tb) {
    for (size_t i = 0; i < qemu_plugin_tb_n_insns(tb); ++i) {
        const struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
        const uintptr_t at = base + static_cast<uintptr_t>(qemu_plugin_insn_vaddr(insn));
        const size_t n = qemu_plugin_insn_size(insn);
        if (!readableAt(maps, at, n) ||
            std::memcmp(reinterpret_cast<const void*>(at), qemu_plugin_insn_data(insn), n) != 0)
            return false;
    }
    return true;
}

void findGuestBase(const struct qemu_plugin_tb* tb) {
    g_guestBaseKnown = true;
    const struct qemu_plugin_insn* first = qemu_plugin_tb_get_insn(tb, 0);
    const uintptr_t reported = reinterpret_cast<uintptr_t>(qemu_plugin_insn_haddr(first)) -
                               static_cast<uintptr_t>(qemu_plugin_insn_vaddr(first));
    const std::vector<Mapping> maps = hostFileMappings();
    const uintptr_t page = 4096;
    for (const uintptr_t base : {reported - page, reported, reported + page}) {
        if (holdsBlock(maps, base, tb)) {
            g_guestBase = base;
            return;
        }
    }
    qemu_plugin_outs("insn_count: the guest base was not found: no profile\n");
    g_profilePath = nullptr;
}

void onExec(unsigned int vcpu, void* data) {
    if (vcpu >= kThreads) return;
    const uint64_t insns = reinterpret_cast<uintptr_t>(data);
    g_total[vcpu] += insns;
    if (g_counting[vcpu]) g_marked[vcpu] += insns;
}

void onExecProfiled(unsigned int vcpu, void* data) {
    Block* block = static_cast<Block*>(data);
    if (vcpu >= kThreads) return;
    g_total[vcpu] += block->insns;
    if (g_counting[vcpu]) g_marked[vcpu] += block->insns;
    (vcpu == kMainThread ? block->mainRuns : block->otherRuns).fetch_add(1, std::memory_order_relaxed);
}

void onTranslate(qemu_plugin_id_t, struct qemu_plugin_tb* tb) {
    const size_t n = qemu_plugin_tb_n_insns(tb);
    if (!g_profilePath) {
        qemu_plugin_register_vcpu_tb_exec_cb(tb, onExec, QEMU_PLUGIN_CB_NO_REGS,
                                             reinterpret_cast<void*>(static_cast<uintptr_t>(n)));
        return;
    }
    Block* block = new Block;
    block->insns = static_cast<uint32_t>(n);
    block->guestAddresses.reserve(n);
    for (size_t i = 0; i < n; ++i)
        block->guestAddresses.push_back(qemu_plugin_insn_vaddr(qemu_plugin_tb_get_insn(tb, i)));
    {
        std::lock_guard<std::mutex> lock(g_blocksMutex);
        if (!g_guestBaseKnown && n > 0) findGuestBase(tb);
        g_blocks->push_back(block);
    }
    qemu_plugin_register_vcpu_tb_exec_cb(tb, onExecProfiled, QEMU_PLUGIN_CB_NO_REGS, block);
}

void onVcpuInit(qemu_plugin_id_t, unsigned int vcpu) {
    unsigned seen = g_vcpus.load();
    while (vcpu + 1 > seen && !g_vcpus.compare_exchange_weak(seen, vcpu + 1)) {
    }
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

void writeProfile() {
    // By host address: blocks translated more than once, and blocks that overlap, meet here.
    std::map<uintptr_t, std::pair<uint64_t, uint64_t>> runs;
    for (const Block* b : *g_blocks) {
        const uint64_t m = b->mainRuns.load(), o = b->otherRuns.load();
        if (m == 0 && o == 0) continue;
        for (uint64_t a : b->guestAddresses) {
            auto& r = runs[g_guestBase + static_cast<uintptr_t>(a)];
            r.first += m;
            r.second += o;
        }
    }
    const std::vector<Mapping> maps = hostFileMappings();
    std::FILE* out = std::fopen(g_profilePath, "w");
    if (!out) {
        qemu_plugin_outs("insn_count: cannot write the profile\n");
        return;
    }
    size_t at = 0;  // both sorted by address
    for (const auto& r : runs) {
        while (at < maps.size() && maps[at].end <= r.first) ++at;
        if (at < maps.size() && maps[at].start <= r.first && !maps[at].path.empty())
            std::fprintf(out, "%s %" PRIx64 " %" PRIu64 " %" PRIu64 "\n", maps[at].path.c_str(),
                         static_cast<uint64_t>(r.first - maps[at].start + maps[at].offset),
                         r.second.first, r.second.second);
        else
            std::fprintf(out, "? %" PRIxPTR " %" PRIu64 " %" PRIu64 "\n", r.first - g_guestBase,
                         r.second.first, r.second.second);
    }
    std::fclose(out);
}

void onExit(qemu_plugin_id_t, void*) {
    uint64_t marked = 0, total = 0;
    for (unsigned i = 0; i < kThreads; ++i) {
        marked += g_marked[i];
        total += g_total[i];
    }
    char line[192];
    std::snprintf(line, sizeof line,
                  "insn_count: marked=%" PRIu64 " regions=%" PRIu64 " total=%" PRIu64
                  " main=%" PRIu64 " threads=%u\n",
                  marked, g_regions.load(), total, g_total[kMainThread], g_vcpus.load());
    qemu_plugin_outs(line);
    if (g_profilePath) writeProfile();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int qemu_plugin_install(
    qemu_plugin_id_t id, const struct qemu_info_t*, int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "profile=", 8) == 0 && argv[i][8] != '\0') {
            g_profilePath = (new std::string(argv[i] + 8))->c_str();
            g_blocks = new std::vector<Block*>;
        } else {
            qemu_plugin_outs("insn_count: unknown argument (known: profile=FILE)\n");
            return -1;
        }
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, onTranslate);
    qemu_plugin_register_vcpu_init_cb(id, onVcpuInit);
    qemu_plugin_register_vcpu_syscall_cb(id, onSyscall);
    qemu_plugin_register_atexit_cb(id, onExit, nullptr);
    return 0;
}
