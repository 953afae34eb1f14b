/*
 * Builds the linked objects a run works on from the configuration: channels point at devices,
 * devices at items, and packets at the items they poll. The constructor does all the building, and
 * polls() and points() then list the results in configuration order. Links are plain addresses, so
 * the objects sit in deques, where adding at the end leaves earlier elements in place.
 */
#include "Model.h"

#include "PollCheck.h"

namespace tools {

Model::Model(const HostConfig& config) {
    for (const auto& cc : config.channels) {
        m_channels.emplace_back();
        Channel& ch = m_channels.back();
        ch.getBase().getObjid() = cc.id;
        for (const auto& dc : cc.devices) {
            m_devices.emplace_back();
            Device& d = m_devices.back();
            d.name = dc.name;
            d.params = dc.params;
            d.channel = &ch;
            ch.devices.push_back(&d);
            const int station = hexParam(dc.params, "站地址");

            // Packet members are indices within their own device, while m_points runs across all
            // devices: after 5 points from earlier devices, member 2 is point 7.
            const size_t firstPoint = m_points.size();
            for (const auto& ic : dc.items) {
                m_items.emplace_back();
                Item& it = m_items.back();
                it.name = ic.name;
                it.uuid = ic.uuid;
                it.rawMin = ic.rawMin;
                it.rawMax = ic.rawMax;
                it.engMin = ic.engMin;
                it.engMax = ic.engMax;
                it.params = ic.params;
                d.items.push_back(&it);

                Point p;
                p.name = ic.name;
                p.item = &it;
                p.device = &d;
                p.station = station;
                p.address = hexParam(ic.params, "起始地址");
                p.replyId = pointId(ic, station);
                m_points.push_back(p);
            }
            for (const auto& members : dc.packets) {
                m_packets.emplace_back();
                Packet& pk = m_packets.back();
                for (size_t i : members) {
                    pk.items.push_back(d.items[i]);
                    Point& p = m_points[firstPoint + i];
                    // An item in several packets keeps the first one here, though each of those
                    // packets still lists it.
                    if (!p.packet) p.packet = &pk;
                }
                m_polls.push_back(Poll{&d, &pk});
            }
        }
    }
}

// Linear search: of two points with one name the first wins, and null means there is none.
const Point* Model::find(const std::string& name) const {
    for (const auto& p : m_points)
        if (p.name == name) return &p;
    return nullptr;
}

}  // namespace tools
