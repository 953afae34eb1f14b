/*
 * Carries one polling run from opening the bus to choosing the exit status. run() does the setup
 * in a fixed order, loop() repeats host cycles and passes news to the report, and finish() closes
 * the files, completes the report and judges the result. The phases share m_info, which they fill
 * for the report, and m_bus, which points at the chosen bus or at the recorder put around it.
 * False from loop() means a failure; a signal, the cycle limit and the end of a trace are normal
 * ends.
 */
#include "PollRun.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "ExitStatus.h"
#include "Hints.h"
#include "Host.h"
#include "Session.h"
#include "SimBus.h"
#include "SocketCanBus.h"
#include "StandardStreams.h"
#include "Trace.h"

namespace tools {

namespace {

// Waits until the trace's time `offset` after the start of the replay, and not past a signal.
class ReplayPace {
public:
    // Offsets count from the first call, not from the previous frame, so delays between calls do
    // not add up. A frame due at 200 ms and asked for 150 ms after the start waits about 50 ms;
    // one already due returns at once.
    void operator()(std::chrono::microseconds offset) {
        const Clock::time_point now = Clock::now();
        if (!m_started) {
            m_started = true;
            m_start = now;
        }
        const Clock::time_point due = m_start + offset;
        // Sleeps in slices of at most 50 ms, so that a signal ends even a long gap in the trace
        // promptly.
        while (!stopSignal() && Clock::now() < due)
            std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(50)));
        m_waited += Clock::now() - now;
    }
    double waitedSeconds() const { return std::chrono::duration<double>(m_waited).count(); }

private:
    bool m_started = false;
    Clock::time_point m_start;
    Clock::duration m_waited{0};
};

class PollRun {
public:
    PollRun(const Options& opt, const HostConfig& config, Model& model)
        : m_opt(opt), m_config(config), m_model(model), m_session(opt), m_info(m_session.info) {}

    int run();

private:
    int openBus(std::string& error);
    void record();
    bool loop();
    void noteNewPulses();
    void sendWrites();
    bool busFinished();
    void countWhatWasPassedOver();
    int finish(bool failed);
    bool unsentWrites() const;

    const Options& m_opt;
    const HostConfig& m_config;
    Model& m_model;
    // One of these is the bus, with the recording of --record around it.
    std::unique_ptr<SimBus> m_sim;
    std::unique_ptr<ReplayBus> m_replay;
    std::unique_ptr<SocketCanBus> m_socketcan;
    std::unique_ptr<RecordingBus> m_recorder;
    // Not owned. After record() it points at m_recorder, while m_replay and m_socketcan stay
    // reachable for what the bus itself has to tell, such as skipped().
    Bus* m_bus = nullptr;
    ReplayPace m_pace;
    // Must stay declared before m_info, which the constructor binds to m_session.info. m_host
    // comes after both, so it is destroyed before the session and the bus it was built with.
    Session m_session;
    RunInfo& m_info;
    std::unique_ptr<Host> m_host;
    bool m_levelChecked = false;
    bool m_writesDone = false;
    long m_pulsesNoted = 0;
};

int PollRun::run() {
    std::string error;
    const int status = openBus(error);
    if (status != kExitDone) return fail(status, error);
    // The trace and the report are opened before the sandbox covers /mnt and /sys/class.
    if (!m_session.openFiles(error)) return fail(kExitFailed, error);
    // Has to happen before the Host is built, because the Host is given *m_bus once; a recorder
    // added later would miss its traffic.
    if (m_session.trace()) record();
    m_info.gpio = m_opt.gpio.empty() ? std::string(kGpioValuePath) : absolute(m_opt.gpio);
    if (!m_session.start(m_opt.sandbox, m_opt.gpio, error)) return fail(kExitFailed, error);
    // When this returns false, loop() tries once more after the first cycle and then lets it rest.
    m_levelChecked = m_session.showLevelWarning();
    m_info.cyclesWanted = m_opt.cycles;
    if (m_replay) m_info.replayPaced = !m_opt.ignoreTimestamps;

    m_host.reset(new Host(m_session.protocol(), *m_bus, m_model, hostSettings(m_opt)));
    stopOnSignals();
    if (m_opt.sandbox)
        m_session.report().note("sandbox: private " +
                                std::string(m_opt.gpio.empty() ? "/sys/class/gpio/gpio436/value, " : "") +
                                "/mnt/logs and IPC space" +
                                (m_opt.gpio.empty() ? "" : "; GPIO pulses go to " + m_info.gpio));
    // With no writes requested there is nothing to wait for, and finish() adds no "not sent"
    // entries.
    m_writesDone = m_opt.writes.empty();
    const bool failed = !loop();
    return finish(failed);
}

// Replay and SocketCAN check what they were given; 0, or the exit status with why.
int PollRun::openBus(std::string& error) {
    if (!m_opt.replay.empty()) {
        m_replay.reset(new ReplayBus);
        if (!m_replay->load(m_opt.replay, error)) return kExitUsage;
        // The callback captures this, so the PollRun has to stay in place for as long as the bus
        // may call it.
        if (!m_opt.ignoreTimestamps) m_replay->pace([this](std::chrono::microseconds t) { m_pace(t); });
        m_bus = m_replay.get();
        m_info.bus = "replay " + displayName(m_opt.replay, kStandardInputName);
    } else if (!m_opt.iface.empty()) {
        m_socketcan.reset(new SocketCanBus);
        if (!m_socketcan->open(m_opt.iface, error)) return kExitFailed;
        m_bus = m_socketcan.get();
        m_info.bus = "socketcan " + m_opt.iface;
    } else {
        m_sim.reset(new SimBus(m_config, m_opt.faults));
        m_bus = m_sim.get();
        m_info.bus = "simulator";
    }
    return kExitDone;
}

void PollRun::record() {
    // Takes the name of the first channel, so the configuration must have at least one.
    m_recorder.reset(new RecordingBus(*m_bus, m_session.trace(), m_config.channels.front().name,
                                      traceFormatFor(m_opt.record)));
    m_bus = m_recorder.get();
}

// The poll cycles; false, with the stop reason, when the run failed.
bool PollRun::loop() {
    while (!stopSignal()) {
        m_host->cycle();
        ++m_info.cycles;
        if (!m_levelChecked) {
            m_session.showLevelWarning();
            m_levelChecked = true;
        }
        noteNewPulses();
        if (!m_writesDone && m_host->counters().allocated) sendWrites();
        m_session.report().cycle(*m_host, m_model, m_info);
        if (m_recorder && !m_recorder->writeError().empty()) {
            m_info.stopReason = "the trace could not be written: " + m_recorder->writeError();
            return false;
        }
        if (!m_session.rotatePluginStdout()) return false;
        // 0 means no limit. Since this is tested before the end of the bus, a replay that reaches
        // its limit stops without the reason "end of the trace".
        if (m_opt.cycles && m_info.cycles >= m_opt.cycles) break;
        if (m_bus->finished()) return busFinished();
        // A replay skips the period: its speed comes from the trace's timestamps, or has no brake
        // when they are ignored.
        if (m_opt.periodMs > 0 && !m_replay) std::this_thread::sleep_for(std::chrono::milliseconds(m_opt.periodMs));
    }
    return true;
}

void PollRun::noteNewPulses() {
    // One cycle may complete several pulses: with 2 noted and a counter of 4, entries 2 and 3 each
    // get a note.
    for (; m_pulsesNoted < m_host->counters().gpioPulses; ++m_pulsesNoted)
        m_session.report().note("GPIO 436 pulse observed (\"0\" then \"1\"), completed at poll " +
                                std::to_string(m_host->pulses()[size_t(m_pulsesNoted)]));
}

// Writes go out once the stations have their addresses, as an operator would.
void PollRun::sendWrites() {
    for (const auto& w : m_opt.writes) {
        m_info.writes.push_back(m_host->write(w.first, w.second));
        const WriteResult& r = m_info.writes.back();
        m_session.report().note("write " + w.first + "=" + w.second + ": " + r.outcome +
                                (r.frame.empty() ? "" : " " + r.frame));
    }
    // Set whatever the outcomes were: each result is kept in m_info.writes, and no write is tried
    // a second time.
    m_writesDone = true;
}

// The end of a replay; false when it broke off.
bool PollRun::busFinished() {
    if (m_replay && m_replay->failed()) {
        m_info.stopReason = "replay stopped: " + m_bus->lastError();
        return false;
    }
    m_info.stopReason = "end of the trace";
    return true;
}

void PollRun::countWhatWasPassedOver() {
    if (m_socketcan) {
        m_info.otherFrames = m_socketcan->skipped();
        m_info.otherFramesCounted = true;
    }
    if (m_replay) {
        m_info.replayWaitedSeconds = m_pace.waitedSeconds();
        m_info.otherFrames = m_replay->skipped();
        m_info.otherFramesCounted = true;
    }
}

int PollRun::finish(bool failed) {
    // Sampled once, so that the summary and the exit status agree even if a signal arrives while
    // finishing. A signal replaces the stop reason that loop() left.
    const bool interrupted = stopSignal() != 0;
    if (interrupted) m_info.stopReason = "interrupted by " + signalName(stopSignal());
    m_info.interrupted = interrupted;
    // Gives each write that was held back an entry, so that the summary and unsentWrites() can
    // name it.
    if (!m_writesDone)
        for (const auto& w : m_opt.writes) {
            WriteResult r;
            r.name = w.first;
            r.value = w.second;
            r.outcome = "not sent: the allocation never finished";
            m_info.writes.push_back(r);
        }
    countWhatWasPassedOver();

    // Closed before the result is judged, because a failure to finish the files turns an otherwise
    // good run into a failed one.
    if (!m_session.closeFiles(m_recorder ? m_recorder->writeError() : std::string())) failed = true;
    m_session.report().finish(*m_host, m_model, m_info, m_sim ? &m_sim->stations() : nullptr);
    if (!m_session.closeReport()) failed = true;
    // Which status wins when several apply: output that is not whole (1) before all; then a
    // run that gave no value at all (3), the cause that also kept the writes back; then a
    // write not sent (1). A run ended by a signal is not judged by its values: it was cut short.
    if (failed) {
        m_session.tellStopReason(interrupted);
        // Called for its messages; the status is already settled, so the result is dropped.
        unsentWrites();
        return kExitFailed;
    }
    if (!interrupted && m_host->counters().valuesUpdated == 0) {
        HintFacts facts;
        facts.counters = &m_host->counters();
        facts.faults = m_sim ? &m_opt.faults : nullptr;
        facts.replay = m_replay != nullptr;
        facts.deliverShortReplies = m_opt.shortReplies == ShortReplies::Deliver;
        facts.pluginStdout = m_info.pluginStdout;
        std::fprintf(stderr, "%s: %s\n", kProgram, noValueHint(facts, m_info.cycles).c_str());
        unsentWrites();
        return kExitNoValues;
    }
    if (!interrupted) warnNeverUpdated(m_host->values(), m_model);
    // Reached by interrupted runs too: a signal excuses missing values, but a write left unsent
    // still gives kExitFailed.
    return unsentWrites() ? kExitFailed : kExitDone;
}

// Names each write that was not sent on standard error; whether there was one.
bool PollRun::unsentWrites() const {
    bool unsent = false;
    for (const WriteResult& w : m_info.writes) {
        if (w.sent) continue;
        std::fprintf(stderr, "%s: --write %s=%s: %s\n", kProgram, w.name.c_str(), w.value.c_str(), w.outcome.c_str());
        unsent = true;
    }
    return unsent;
}

}  // namespace

int pollRun(const Options& opt, const HostConfig& config, Model& model) {
    return PollRun(opt, config, model).run();
}

}  // namespace tools
