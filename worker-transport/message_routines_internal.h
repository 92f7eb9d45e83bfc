// For tests: the send-and-receive call the routines make, replaceable so that a test sees
// exactly what the send is given and can answer in its place.
#pragma once

#include "platform/ipc/ipc.h"

using TGMSendAndReceive = int32_t (*)(void* message, uint32_t options, uint32_t sendSize,
                                      uint32_t receiveSize, PVPortName receivePort,
                                      uint32_t timeout, PVPortName notifyPort);

// Installs call (null: PVIPCMessage again) for every thread and returns the one it replaces.
TGMSendAndReceive GMSetSendAndReceiveForTesting(TGMSendAndReceive call);
