#include "Stations.h"

namespace tools {

Stations::Stations(const HostConfig& config, const SimFaults& faults)
    : m_faults(faults), m_rng(faults.seed) {
    for (const auto& ch : config.channels) {
        for (const auto& d : ch.devices) {
            Station s;
            s.number = hexParam(d.params, "站地址");
            s.spec = d.registers;
            // values holds what a read returns now, while spec keeps the centre, limits and
            // movement. A later device with the same station number replaces the earlier one.
            for (const auto& r : d.registers) s.values[r.first] = r.second.value;
            m_stations[s.number] = s;
        }
    }
}

// A rate of zero returns without drawing, so a disabled fault does not shift the random sequence
// for the others.
bool Stations::chance(double rate) {
    if (rate <= 0) return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(m_rng) < rate;
}

Stations::Station* Stations::find(int number) {
    auto it = m_stations.find(number);
    return it == m_stations.end() ? nullptr : &it->second;
}

void Stations::tell(const StationEvent& event) {
    if (m_listener) m_listener(event);
}

void Stations::gpioLevel(char level) {
    if (!m_gpio.level(level)) return;
    // The pulse restarts allocation on every station: all wait for their number again.
    ++m_counters.pulsesSeen;
    for (auto& s : m_stations) s.second.allocated = false;
    StationEvent e{StationEvent::Pulse};
    e.count = m_counters.pulsesSeen;
    tell(e);
}

void Stations::frame(const CanFrame& f, std::vector<CanFrame>& replies) {
    if (isAllocationFrame(f) && f.len >= 1) {
        allocationFrame(f, replies);
        return;
    }
    const int code = functionOf(f.id);
    const int station = stationOf(f.id);
    const uint16_t reg = uint16_t(f.id & kRegisterMask);
    if (f.extended && f.len == 2 && code == kReadFunctionCode) {
        readFrame(station, reg, f.data[0] << 8 | f.data[1], f.id, replies);
    } else if (f.extended && f.len == 2 && code == kWriteFunctionCode) {
        writeFrame(station, reg, f.data[0] << 8 | f.data[1]);
    } else {
        ++m_counters.ignored;
    }
}

void Stations::allocationFrame(const CanFrame& f, std::vector<CanFrame>& replies) {
    const int k = f.data[0];
    Station* s = find(k);
    if (!s || m_counters.pulsesSeen == 0) {
        ++m_counters.ignored;  // no pulse yet: the stations do not listen for their number
        return;
    }
    // Only configured stations count, so gaps in the numbering do not block the chain. With
    // stations 1 and 3, station 3 needs only station 1. A station already allocated answers again
    // when asked.
    for (const auto& other : m_stations) {
        if (other.first < k && !other.second.allocated) {
            ++m_counters.ignored;  // the chain answers in order
            return;
        }
    }
    CanFrame r;
    r.id = kAllocationId;
    r.len = 8;
    r.data[3] = uint8_t(k);
    // On this fault the allocated flag is not set, so a station still waiting goes on waiting and
    // can be asked again.
    if (chance(m_faults.wrongStation)) {
        ++m_counters.wrongStation;
        r.data[3] = uint8_t(k == 1 ? 2 : 1);
    } else {
        s->allocated = true;
    }
    ++m_counters.allocationReplies;
    StationEvent e{StationEvent::Allocation};
    e.station = k;
    e.answeredAs = r.data[3];
    tell(e);
    // The flag and the event come before the fault draws, so a station whose reply is dropped is
    // still allocated and will answer a repeated request.
    reply({r}, replies);
}

void Stations::readFrame(int station, uint16_t first, int count, uint32_t id,
                         std::vector<CanFrame>& replies) {
    Station* s = find(station);
    // The last register may be 0xFFFF at most: a read from 0xFFFE may ask for 2 registers but not
    // 3. This also keeps the added 4k from carrying into the identifier's function code.
    if (!s || !s->allocated || count < 1 || count > kMaxRegisters || first + count > 0x10000) {
        ++m_counters.ignored;
        return;
    }
    //   frame k: identifier = request identifier + 4k (extended), data = registers
    //   first+4k .. first+4k+3, each high byte first; the last frame may hold fewer.
    std::vector<CanFrame> frames;
    for (int k = 0; k * 4 < count; ++k) {
        CanFrame f;
        f.extended = true;
        f.id = (id + uint32_t(4 * k)) & kExtendedMask;
        const int n = count - 4 * k < 4 ? count - 4 * k : 4;
        for (int j = 0; j < n; ++j) {
            const uint16_t addr = uint16_t(first + 4 * k + j);
            auto v = s->values.find(addr);
            // An address without a value reads as 0. Negative values travel as two's complement,
            // so -125 is sent as FF 83.
            const uint16_t word = uint16_t(v == s->values.end() ? 0 : v->second);
            f.data[2 * j] = uint8_t(word >> 8);
            f.data[2 * j + 1] = uint8_t(word);
        }
        f.len = uint8_t(2 * n);
        frames.push_back(f);
    }
    // Comes after the frames are built, so this reply carries the old values. The registers move
    // even if the reply is then lost.
    advance(*s);
    ++m_counters.readReplies;
    reply(frames, replies);
}

void Stations::writeFrame(int station, uint16_t address, int32_t value) {
    Station* s = find(station);
    if (!s || !s->allocated) {
        ++m_counters.ignored;
        return;
    }
    // Limits are not applied here, and an address outside the configuration is accepted. It reads
    // back from then on, but without a spec it does not move.
    s->values[address] = value;
    auto spec = s->spec.find(address);
    if (spec != s->spec.end()) spec->second.value = value;  // a noisy register now wanders around it
    ++m_counters.writesApplied;
    StationEvent e{StationEvent::Write};
    e.station = station;
    e.reg = address;
    e.value = value;
    tell(e);
}

// Ramp takes precedence over noise, and a register with neither keeps its value.
void Stations::advance(Station& s) {
    for (auto& r : s.spec) {
        const RegisterSpec& spec = r.second;
        int32_t& v = s.values[r.first];
        if (spec.ramp != 0) {
            const int32_t span = spec.max - spec.min + 1;
            int64_t next = int64_t(v) + spec.ramp - spec.min;
            // Wraps within min to max, both included; the second remainder handles negative steps.
            // With min 0 and max 9, value 8 and ramp 3 give 11, then 1; value 1 and ramp -3 give
            // -2, then 8.
            next = ((next % span) + span) % span;
            v = int32_t(next) + spec.min;
        } else if (spec.noise != 0) {
            // Drawn around the configured or last written value, not the current one, so the noise
            // does not drift away.
            int32_t next = spec.value + std::uniform_int_distribution<int32_t>(-spec.noise, spec.noise)(m_rng);
            if (next < spec.min) next = spec.min;
            if (next > spec.max) next = spec.max;
            v = next;
        }
    }
}

// Takes the frames by value because it may shorten them, and needs at least one. The noise frame
// is added before the drop is drawn, so it arrives even when the reply is lost.
void Stations::reply(std::vector<CanFrame> frames, std::vector<CanFrame>& replies) {
    if (chance(m_faults.noise)) {
        CanFrame n;
        n.id = 0x180 + uint32_t(std::uniform_int_distribution<int>(0, 0x7F)(m_rng));
        n.len = 8;
        for (auto& b : n.data) b = uint8_t(std::uniform_int_distribution<int>(0, 255)(m_rng));
        replies.push_back(n);
        ++m_counters.noiseFrames;
    }
    if (chance(m_faults.dropRate)) {
        ++m_counters.dropped;
        return;
    }
    if (chance(m_faults.truncateRate)) {
        ++m_counters.truncated;
        // Removes the last register's two bytes. Five registers travel as frames of 8 and 2 bytes,
        // so the second frame goes entirely; a one-register reply vanishes but counts as
        // truncated.
        CanFrame& last = frames.back();
        if (last.len > 2)
            last.len = uint8_t(last.len - 2);
        else
            frames.pop_back();
    }
    replies.insert(replies.end(), frames.begin(), frames.end());
}

std::map<int, std::map<uint16_t, int32_t>> Stations::registers() const {
    std::map<int, std::map<uint16_t, int32_t>> out;
    for (const auto& s : m_stations) out[s.first] = s.second.values;
    return out;
}

// Returns 0 for an unknown station or address, which looks the same as a register holding 0.
int32_t Stations::registerValue(int station, uint16_t address) const {
    auto s = m_stations.find(station);
    if (s == m_stations.end()) return 0;
    auto v = s->second.values.find(address);
    return v == s->second.values.end() ? 0 : v->second;
}

bool Stations::allocated(int station) const {
    auto s = m_stations.find(station);
    return s != m_stations.end() && s->second.allocated;
}

std::vector<int> Stations::numbers() const {
    std::vector<int> out;
    for (const auto& s : m_stations) out.push_back(s.first);
    return out;
}

}  // namespace tools
