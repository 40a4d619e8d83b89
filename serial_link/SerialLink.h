// The serial Modbus link library as programs use it: the protocol core (frame buffer,
// checksums, errors, transactions, frame codecs, requests, reply decoding, file records,
// bit packing), the connection, the client and the server. The serial port and the
// worker thread live in internal/ and stay out of this header.
#pragma once

#include "serial_link/BitPacking.h"
#include "serial_link/Checksums.h"
#include "serial_link/ConnectionPeers.h"
#include "serial_link/FileRecords.h"
#include "serial_link/FrameCodec.h"
#include "serial_link/MainThreadDispatcher.h"
#include "serial_link/ModbusBuffer.h"
#include "serial_link/ModbusClient.h"
#include "serial_link/ModbusConnection.h"
#include "serial_link/ModbusRequests.h"
#include "serial_link/ModbusServer.h"
#include "serial_link/MonitorMode.h"
#include "serial_link/ReplyDecoding.h"
#include "serial_link/SerialLinkErrors.h"
#include "serial_link/SerialLinkHelpers.h"
#include "serial_link/SerialTypes.h"
#include "serial_link/Transaction.h"
