// What a host's call does when memory runs out inside it: no exception crosses into the host,
// where a host written in C or built without exceptions would end in std::terminate. The call
// logs an error line and gives its error result instead. The logging makes its lines without
// allocating, so the line is written even then; every lock the plug-in takes is given back
// by its owner on the way out (the item value update's, the logging's), so the next call
// finds them free.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <new>

#include "Log.h"

// Runs the body of the host's call `call` and returns its result, or `failed` when the body
// threw, after the error line "<call>: out of memory: <effect>". `len`, when given, is the
// host's frame length: it is put back to the value it had on entry, so that a frame built
// before the failure is not sent.
template <typename Body>
int guardedCall(const char* call, const char* effect, int failed, int32_t* len, Body&& body) {
    const int32_t given = len ? *len : 0;
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;  // the host cancels its thread: the unwinding must reach the host's handlers
    } catch (const std::bad_alloc&) {
        CT_LOG_E("%s: out of memory: %s", call, effect);
    } catch (...) {
        // Nothing else throws today; whatever might must not reach the host either.
        CT_LOG_E("%s: failed with an exception: %s", call, effect);
    }
    if (len) *len = given;
    return failed;
}
