// A small host: one channel with its devices and data points, built in a line or two.
//
//   TestBus bus;
//   Device& d1 = bus.addDevice("bms1", "1");
//   Item& soc = bus.addItem(d1, {{"起始地址", "10"}, {"数据类型", "I"}, {"字节序", "BA"}});
//   bus.packet.items = {&soc};
#pragma once

#include <deque>
#include <map>
#include <string>

#include "interface/HostModel.h"

struct TestBus {
    Channel channel;
    std::deque<Device> devices;  // deques keep the addresses the plug-in indexes
    std::deque<Item> items;
    Packet packet;

    TestBus() {
        channel.getBase().getObjid() =
            ObjId{0x12345678, 0x9abc, 0xdef0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
    }
    TestBus(const TestBus&) = delete;
    TestBus& operator=(const TestBus&) = delete;

    std::string channelKey() const { return channel.base.objid.toString(); }

    Device& addDevice(const std::string& name, const std::string& station) {
        devices.emplace_back();
        Device& d = devices.back();
        d.name = name;
        if (!station.empty()) d.params["站地址"] = station;
        d.channel = &channel;
        channel.devices.push_back(&d);
        return d;
    }

    // A read point of function code 3 ("功能码" and "写功能码" 30000) unless params say
    // otherwise; identity scaling 0..65535 unless given.
    Item& addItem(Device& device, const std::map<std::string, std::string>& params,
                  double rawMin = 0, double rawMax = 65535, double engMin = 0,
                  double engMax = 65535) {
        items.emplace_back();
        Item& it = items.back();
        it.params = {{"功能码", "30000"}, {"写功能码", "30000"}};
        for (const auto& kv : params) it.params[kv.first] = kv.second;
        it.rawMin = rawMin;
        it.rawMax = rawMax;
        it.engMin = engMin;
        it.engMax = engMax;
        it.name = "item" + std::to_string(items.size());
        it.uuid = ObjId{static_cast<uint32_t>(items.size()), 0x1111, 0x2222,
                        {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa}};
        device.items.push_back(&it);
        return it;
    }
};
