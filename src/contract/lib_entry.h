// The one function an extension library exports: qelLibEntry runs the named method of
// the library with the call's input, output and data pool. It answers 0 on success and
// 100 on failure, with the message zero-terminated in the caller's error buffer, and
// never lets an exception out. The broker clears the buffer's first byte before the
// call; the buffer holds kLibErrorBufferSize bytes, of which a library may use
// kLibErrorTextLimit (10240) including the terminating zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "recordset/server_objects.h"

namespace qel {

inline constexpr char kLibEntryName[] = "qelLibEntry";
inline constexpr int32_t kLibResultOk = 0;
inline constexpr int32_t kLibResultFailed = 100;
inline constexpr std::size_t kLibErrorTextLimit = 10240;
inline constexpr std::size_t kLibErrorBufferSize = 10241;

using LibEntryProc = int32_t (*)(const char* method_name, IqelInput* input, IqelOutput* output,
                                 IqelDataPool* data_pool, char* error_text);

}  // namespace qel

// What an extension library defines (method name without its library).
extern "C" __attribute__((visibility("default"))) int32_t qelLibEntry(const char* method_name,
                                                                      qel::IqelInput* input,
                                                                      qel::IqelOutput* output,
                                                                      qel::IqelDataPool* data_pool,
                                                                      char* error_text);
