// Two stations on one channel whose points carry every data type and byte order: station 1
// (registers 0x10 to 0x14, packet p1) and station 2 (0x20 and 0x21, packet p2, its point of
// 0x21 of frame type "1").
#pragma once

#include "Fixture.h"

struct TwoStations {
    TestBus bus;
    Device& d1 = bus.addDevice("bms1", "1");
    Device& d2 = bus.addDevice("bms2", "2");
    Item& a =
        bus.addItem(d1, {{"起始地址", "10"}, {"数据类型", "I"}, {"字节序", "BA"}}, 0, 1000, 0, 100);
    Item& b = bus.addItem(d1, {{"起始地址", "11"}, {"数据类型", "I"}, {"字节序", "AB"}});
    Item& ui = bus.addItem(d1, {{"起始地址", "12"}, {"数据类型", "UI"}, {"字节序", "BA"}});
    Item& uiAb = bus.addItem(d1, {{"起始地址", "13"}, {"数据类型", "UI"}, {"字节序", "AB"}});
    Item& bits = bus.addItem(
        d1, {{"起始地址", "14"}, {"数据类型", "B"}, {"字节序", "BA"}, {"位地址", "0.4"}});
    Item& bitsAb = bus.addItem(
        d1, {{"起始地址", "14"}, {"数据类型", "B"}, {"字节序", "AB"}, {"位地址", "2.4"}});
    Item& h = bus.addItem(d2, {{"起始地址", "20"}, {"数据类型", "I"}, {"字节序", "BA"}});
    Item& typed =
        bus.addItem(d2, {{"起始地址", "21"}, {"数据类型", "UI"}, {"字节序", "BA"}, {"帧类型", "1"}},
                    0, 10, 0, 1);
    Packet p1{{&a, &b, &ui, &uiAb, &bits, &bitsAb}};
    Packet p2{{&h, &typed}};
};
