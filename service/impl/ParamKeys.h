// The parameter keys the component reads, made once: the host's maps compare std::string
// keys, so a key built from a literal at every lookup would cost a string each time.
#pragma once

#include <string>

namespace paramkey {

// Item::params
inline const std::string kFuncCode = "功能码";
inline const std::string kWriteFuncCode = "写功能码";
inline const std::string kFrameType = "帧类型";
inline constexpr char kStartAddressText[] = "起始地址";  // compared as a literal: Params.cpp
inline const std::string kStartAddress = kStartAddressText;
inline const std::string kDataType = "数据类型";
inline const std::string kByteOrder = "字节序";
inline const std::string kBitAddress = "位地址";
inline const std::string kAccessType = "读写类型";

// Device::params
inline const std::string kStationAddress = "站地址";

}  // namespace paramkey
