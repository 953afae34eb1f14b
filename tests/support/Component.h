// A component made by the factory, as a host gets it (logging set up on the first one), and
// released when the test ends. White-box tests reach its members through ->.
#pragma once

#include "service/impl/ProtocolImpl.h"

class Component {
public:
    Component() : p_(static_cast<ProtocolImpl*>(CreateInstance())) {}
    ~Component() {
        if (p_) p_->release();
    }
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    ProtocolImpl* operator->() const { return p_; }
    ProtocolImpl& operator*() const { return *p_; }

private:
    ProtocolImpl* p_;
};
