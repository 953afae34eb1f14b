-- Wireshark dissector for the can_tulk battery-management station protocol, on a SocketCAN
-- capture (can_tulk_host --record FILE.pcapng, candump converted, or a live interface).
--
-- Installed by can-tulk-tools as /usr/lib/TRIPLET/wireshark/plugins/can_tulk.lua, Debian's
-- global Lua plug-in folder (`tshark -G folders`), which every Wireshark version searches;
-- elsewhere: `wireshark -X lua_script:can_tulk.lua`, or copy it to ~/.local/lib/wireshark/plugins.
--
--   tshark -r capture.pcapng -Y can_tulk
--   tshark -r capture.pcapng -Y 'can_tulk.kind == "reply"' -T fields -e can_tulk.station \
--     -e can_tulk.register -e can_tulk.value
--
-- The frames (composed identifier: bits 0-15 register, 16-18 function code, 19-28 station):
--
--   kind               CAN identifier             data
--   allocation         0x7F0                      8 bytes: station (1, 2), 2, then six 00
--   allocation answer  0x7F0                      4 to 8 bytes: byte 3 the station answering
--   read request       extended, function code 3  2 bytes: register count, high byte first
--   reply              extended, function code 3  2 to 8 bytes: 1 to 4 registers from the
--                                                 identifier's register on, high byte first
--   write              extended, function code 6  2 bytes: the value, high byte first
--
-- Only stations 1 and 2 are this protocol's (the plug-in allocates those two), so frames of
-- other protocols on the bus (J1939, CANopen, standard identifiers other than 0x7F0, other
-- function codes, odd lengths, remote, error and CAN FD frames) are left to others.
--
-- A read request and a reply that carries one register look alike (2 bytes, the same
-- identifier). Where the capture has the frames' directions (the Enhanced Packet Block's
-- epb_flags, which --record writes), the direction the allocation frames and writes went
-- tells the host's frames from the stations'; otherwise a 2-byte frame is a reply when a
-- request waits for exactly that frame, else a request.
--
-- Fields:
--   can_tulk.kind      "allocation", "allocation answer", "read request", "reply", "write"
--   can_tulk.station   the station (of an allocation: the one asked; of an answer: the one
--                      answering)
--   can_tulk.function  the frame function code (3 read, 6 write)
--   can_tulk.register  the first register of a request; each register of a reply, beside
--                      its value; the register written
--   can_tulk.count     the registers a request asks for
--   can_tulk.value     each register of a reply, and the value written, as a signed 16-bit
--                      number

local proto = Proto("can_tulk", "can_tulk battery-management station protocol")

local f_kind = ProtoField.string("can_tulk.kind", "Kind")
local f_station = ProtoField.uint16("can_tulk.station", "Station", base.DEC)
local f_function = ProtoField.uint8("can_tulk.function", "Function code", base.DEC)
local f_register = ProtoField.uint16("can_tulk.register", "Register", base.HEX)
local f_count = ProtoField.uint16("can_tulk.count", "Register count", base.DEC)
local f_value = ProtoField.int16("can_tulk.value", "Value", base.DEC)
proto.fields = { f_kind, f_station, f_function, f_register, f_count, f_value }

local can_id = Field.new("can.id")
local can_extended = Field.new("can.flags.xtd")
local can_remote = Field.new("can.flags.rtr")
local can_error = Field.new("can.flags.err")
local can_fd = Field.new("canfd")
local direction = Field.new("frame.packet_flags_direction")

local ALLOCATION_ID = 0x7F0
local STATIONS = 2         -- the plug-in allocates stations 1 and 2
local READ, WRITE = 3, 6   -- frame function codes
local INBOUND, OUTBOUND = 1, 2

-- What the first pass learnt: the direction of the host's frames and of the stations', the
-- request whose reply frames are awaited, and each frame's decision (a second pass, as
-- Wireshark makes when a frame is clicked, must not decide again in another state).
local host_dir, station_dir, open_request, decided

function proto.init()
    host_dir, station_dir, open_request, decided = nil, nil, nil, {}
end

local function byte(tvb, i) return tvb(i, 1):uint() end

-- The fields of a composed identifier, in arithmetic that every Lua version has.
local function function_code(id) return math.floor(id / 0x10000) % 8 end
local function station_of(id) return math.floor(id / 0x80000) % 0x400 end
local function register_of(id) return id % 0x10000 end

local function first_value(f)
    local v = f()
    if v == nil then return nil end
    return v.value
end

local function frame_direction()
    local d = first_value(direction)
    if d == INBOUND or d == OUTBOUND then return d end
    return nil
end

local function learn(kind, dir)
    if dir == nil then return end
    if kind == "allocation" or kind == "write" then host_dir = dir else station_dir = dir end
end

-- The next reply frame the open request awaits: its identifier and register count.
local function awaited()
    if open_request == nil then return nil end
    local left = open_request.count - open_request.done
    return open_request.id + open_request.done, math.min(left, 4)
end

local function allocation_kind(tvb, len)
    if len == 8 and byte(tvb, 1) == STATIONS and byte(tvb, 0) >= 1 and byte(tvb, 0) <= STATIONS then
        for i = 2, 7 do
            if byte(tvb, i) ~= 0 then return "allocation answer", byte(tvb, 3) end
        end
        return "allocation", byte(tvb, 0)
    end
    if len >= 4 then return "allocation answer", byte(tvb, 3) end
    return nil
end

-- The kind of a frame on the first pass, or nil when it is not this protocol's.
local function classify(tvb, id, extended, dir)
    local len = tvb:len()
    if id == ALLOCATION_ID then
        local kind, station = allocation_kind(tvb, len)
        if kind then learn(kind, dir) end
        return kind, station
    end
    if not extended then return nil end
    local fc, station, register = function_code(id), station_of(id), register_of(id)
    if station < 1 or station > STATIONS then return nil end
    if fc == WRITE then
        if len ~= 2 then return nil end
        learn("write", dir)
        return "write", station
    end
    if fc ~= READ or len < 2 or len > 8 or len % 2 ~= 0 then return nil end
    local registers = math.floor(len / 2)
    if register + registers > 0x10000 then return nil end
    local kind
    if len > 2 then
        kind = "reply"
        learn(kind, dir)
    elseif dir and host_dir and station_dir and host_dir ~= station_dir then
        kind = dir == host_dir and "read request" or "reply"
    else
        local next_id, next_count = awaited()
        kind = (next_id == id and next_count == 1) and "reply" or "read request"
    end
    if kind == "read request" then
        local count = tvb(0, 2):uint()
        if count < 1 or register + count > 0x10000 then return nil end
        open_request = { id = id, count = count, done = 0 }
    else
        local next_id, next_count = awaited()
        if next_id == id and next_count == registers then
            open_request.done = open_request.done + registers
            if open_request.done >= open_request.count then open_request = nil end
        end
    end
    return kind, station
end

local function heuristic(tvb, pinfo, tree)
    if can_fd() or first_value(can_remote) or first_value(can_error) then return false end
    local id, extended = first_value(can_id), first_value(can_extended)
    if id == nil then return false end
    local d = decided[pinfo.number]
    if d == nil and not pinfo.visited then
        local kind, station = classify(tvb, id, extended, frame_direction())
        d = kind and { kind = kind, station = station } or false
        decided[pinfo.number] = d
    end
    if not d then return false end

    pinfo.cols.protocol = "can_tulk"
    local len = tvb:len()
    local subtree = tree:add(proto, tvb())
    subtree:add(f_kind, d.kind)
    subtree:add(f_station, d.station)
    local fc, register = function_code(id), register_of(id)
    local info
    if d.kind == "allocation" then
        info = string.format("allocation: station %d of %d", d.station, byte(tvb, 1))
    elseif d.kind == "allocation answer" then
        info = string.format("allocation answer: station %d", d.station)
    elseif d.kind == "read request" then
        local count = tvb(0, 2):uint()
        subtree:add(f_function, fc)
        subtree:add(f_register, register)
        subtree:add(f_count, tvb(0, 2))
        info = string.format("read request: station %d, registers 0x%04X..0x%04X (%d)", d.station, register,
            register + count - 1, count)
    elseif d.kind == "reply" then
        subtree:add(f_function, fc)
        local words = {}
        -- Register and value in pairs, so that -T fields lists them side by side.
        for j = 0, math.floor(len / 2) - 1 do
            local r = register + j
            subtree:add(f_register, tvb(2 * j, 2), r)
            subtree:add(f_value, tvb(2 * j, 2))
            words[#words + 1] = string.format("0x%04X=%d", r, tvb(2 * j, 2):int())
        end
        info = string.format("reply: station %d, %s", d.station, table.concat(words, " "))
    else
        subtree:add(f_function, fc)
        subtree:add(f_register, register)
        subtree:add(f_value, tvb(0, 2))
        info = string.format("write: station %d, register 0x%04X = %d", d.station, register, tvb(0, 2):int())
    end
    subtree:set_text("can_tulk " .. info)
    pinfo.cols.info = info
    return true
end

proto:register_heuristic("can", heuristic)
