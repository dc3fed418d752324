// The device a thread runs for.
#include "core/device_context.h"

__thread quar_core::DeviceContext *quar_core_device_context = nullptr;

void quar_core::device_context_bind(DeviceContext *ctx) { quar_core_device_context = ctx; }
