#include "DecodeRun.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "Decoder.h"
#include "ExitStatus.h"
#include "Hints.h"
#include "RecordingSource.h"
#include "Session.h"
#include "SocketCanSource.h"
#include "StandardStreams.h"
#include "TraceWriter.h"

namespace tools {

namespace {

// Frames between two looks at the recording and the plug-in's standard output, and between
// two showings of the progress when no point was updated.
constexpr long kFramesPerLook = 256;

class DecodeRun {
public:
    DecodeRun(const Options& opt, Model& model) : m_opt(opt), m_model(model), m_session(opt), m_info(m_session.info) {}

    int run();

private:
    int openSource(std::string& error);
    bool loop();
    int finish(bool failed);
    int status(const std::string& traceError) const;

    const Options& m_opt;
    Model& m_model;
    // The source, with the recording of --record around it.
    std::unique_ptr<FrameSource> m_source;
    std::unique_ptr<RecordingSource> m_recorder;
    FrameSource* m_frames = nullptr;
    bool m_stream = false;  // the frames come as they happen (a pipe, an interface)
    Session m_session;
    RunInfo& m_info;
    std::unique_ptr<Decoder> m_decoder;
};

int DecodeRun::run() {
    std::string error;
    const int status = openSource(error);
    if (status != kExitDone) return fail(status, error);
    if (!m_session.openFiles(error)) return fail(kExitFailed, error);
    m_frames = m_source.get();
    if (m_session.trace()) {
        m_recorder.reset(new RecordingSource(*m_source, m_session.trace(), m_opt.listen, traceFormatFor(m_opt.record)));
        m_frames = m_recorder.get();
    }
    m_info.gpio = kGpioValuePath;
    if (!m_session.start(true, std::string(), error)) return fail(kExitFailed, error);
    m_session.showLevelWarning();
    m_info.otherFramesCounted = true;

    m_decoder.reset(new Decoder(m_session.protocol(), m_model, hostSettings(m_opt)));
    if (!m_decoder->start(error)) return fail(kExitFailed, error + " (see " + m_info.pluginStdout + ")");
    stopOnSignals();
    m_session.report().note("sandbox: private /sys/class/gpio/gpio436/value, /mnt/logs and IPC space; nothing is sent");
    const bool failed = !loop();
    return finish(failed);
}

// A regular file is read through once by openTrace, so that a bad line anywhere in it is
// refused before anything runs; anything else is shown as it comes. 0, or the exit status
// with why.
int DecodeRun::openSource(std::string& error) {
    if (!m_opt.decode.empty()) {
        m_source = openTrace(m_opt.decode, error);
        struct stat st;
        const bool file = m_opt.decode == kStandardStream ? ::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)
                                                          : ::stat(m_opt.decode.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        m_stream = !file;
        m_info.bus = "decode " + displayName(m_opt.decode, kStandardInputName);
        return m_source ? kExitDone : kExitUsage;
    }
    std::unique_ptr<SocketCanSource> live(new SocketCanSource);
    if (!live->open(m_opt.listen, error)) return kExitFailed;
    live->stopWhen([] { return stopSignal() != 0; });
    m_stream = true;
    m_info.bus = "listen " + m_opt.listen;
    m_source.reset(live.release());
    return kExitDone;
}

// The frames until the source ends or a signal comes; false, with the stop reason, when the
// run failed.
bool DecodeRun::loop() {
    TraceFrame frame;
    const bool showing = m_stream || m_opt.jsonLines;
    while (!stopSignal() && m_frames->next(frame)) {
        const bool updated = m_decoder->frame(frame);
        const long n = m_decoder->decoded().frames;
        if (showing && (updated || n % kFramesPerLook == 0)) m_session.report().decoding(*m_decoder, m_model, m_info);
        if (n % kFramesPerLook != 0) continue;
        if (m_recorder && !m_recorder->writeError().empty()) break;
        if (!m_session.rotatePluginStdout()) return false;
    }
    return true;
}

int DecodeRun::finish(bool failed) {
    m_decoder->finish();
    const std::string traceError = m_source->error();
    m_info.otherFrames = m_source->skipped();
    if (stopSignal()) m_info.stopReason = "stopped by " + signalName(stopSignal());
    else if (!failed) m_info.stopReason = traceError.empty() ? "end of the trace" : "the trace broke off";

    if (!m_session.closeFiles(m_recorder ? m_recorder->writeError() : std::string())) failed = true;
    m_session.report().finishDecode(*m_decoder, m_model, m_info);
    if (!m_session.closeReport()) failed = true;
    if (failed) {
        m_session.tellStopReason(stopSignal() != 0);
        return kExitFailed;
    }
    return status(traceError);
}

// The exit status once the output is whole. A signal is how a --listen, or a --decode of a
// stream, ends, so unlike a run it is judged by its values all the same.
int DecodeRun::status(const std::string& traceError) const {
    if (!traceError.empty()) {
        std::fprintf(stderr, "%s: %s\n", kProgram, traceError.c_str());
        return m_opt.decode.empty() ? kExitFailed : kExitUsage;
    }
    if (m_decoder->counters().valuesUpdated == 0) {
        std::fprintf(stderr, "%s: %s\n", kProgram,
                     noDecodedValueHint(*m_decoder, m_opt.shortReplies == ShortReplies::Deliver, m_opt.timeoutMs).c_str());
        return kExitNoValues;
    }
    warnNeverUpdated(m_decoder->values(), m_model);
    return kExitDone;
}

}  // namespace

int decodeRun(const Options& opt, Model& model) { return DecodeRun(opt, model).run(); }

}  // namespace tools
