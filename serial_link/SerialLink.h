// The serial Modbus link library as programs use it: the protocol core (frame buffer,
// checksums, errors, transactions, frame codecs, requests, reply decoding, file records,
// bit packing), the connection, the client and the server. The serial port and the
// worker thread live in internal/ and stay out of this header.
#pragma once

#include "BitPacking.h"
#include "Checksums.h"
#include "ConnectionPeers.h"
#include "FileRecords.h"
#include "FrameCodec.h"
#include "MainThreadDispatcher.h"
#include "ModbusBuffer.h"
#include "ModbusClient.h"
#include "ModbusConnection.h"
#include "ModbusRequests.h"
#include "ModbusServer.h"
#include "MonitorMode.h"
#include "ReplyDecoding.h"
#include "SerialLinkErrors.h"
#include "SerialLinkHelpers.h"
#include "SerialTypes.h"
#include "Transaction.h"
