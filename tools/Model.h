// The host's objects (Channel, Device, Packet, Item of interface/HostModel.h) built from the
// configuration, the way the real host service owns them: the plug-in keeps pointers to the
// items in its per-channel index, so every object lives at a fixed address for the whole run.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "Config.h"
#include "interface/HostModel.h"

namespace tools {

// One data point with what the host shows about it.
struct Point {
    std::string name;
    Item* item = nullptr;
    Device* device = nullptr;
    Packet* packet = nullptr;  // first packet that polls it; null when none does
    int station = 0;
    int address = 0;          // "起始地址"
    uint32_t replyId = 0;     // identifier its value arrives under: ("写功能码" + "起始地址") | station << 19
};

// One poll: a device and one of its packets.
struct Poll {
    Device* device = nullptr;
    Packet* packet = nullptr;
};

class Model {
public:
    explicit Model(const HostConfig& config);
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    const std::vector<Poll>& polls() const { return m_polls; }
    std::vector<Point>& points() { return m_points; }
    const std::vector<Point>& points() const { return m_points; }
    const Point* find(const std::string& name) const;
    int stationCount() const { return int(m_devices.size()); }

private:
    std::deque<Channel> m_channels;
    std::deque<Device> m_devices;
    std::deque<Item> m_items;
    std::deque<Packet> m_packets;
    std::vector<Poll> m_polls;
    std::vector<Point> m_points;
};

}  // namespace tools
